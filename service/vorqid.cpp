// vorqid: serves the acquisition service (varek.rpc.Daq) with the streamer's receivers and
// consumers, and beside it its own pipeline and status services (vorqid.v1). By default it listens
// on a unix socket that only its owner and the members of the operators' group vorqi may open. A
// TCP address is for remote control and needs TLS and a token, checked for every call at the
// transport; without them it is refused unless --insecure says otherwise, which is warned about.
// Beside the services it answers the standard health checks (so that load balancers and service
// managers can tell a draining daemon from a serving one) and, on the unix socket or when asked,
// server reflection (so that generic tools can list and call it without our schema files). The
// server's threads and each connection's streams are capped.

#include "net/SignalHandler.h"
#include "service/DaqService.h"
#include "service/LivenessLoop.h"
#include "service/LogHub.h"
#include "service/MetricsExporter.h"
#include "service/PipelineService.h"
#include "service/SocketPlace.h"
#include "service/StatusService.h"
#include "service/SystemdNotifier.h"
#include "service/VorqidCredentials.h"
#include "service/VorqidOptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using varek::service::VorqidOptions;

constexpr auto SIGNAL_POLL = std::chrono::milliseconds(100);
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(2);
// Held while the socket is bound, so that it is never open to others, not even for a moment.
constexpr mode_t BIND_UMASK = 0177;
// Calls open at once on one connection; vorqi-ctl needs one or two.
constexpr int MAX_STREAMS_PER_CONNECTION = 32;

// What main checks and opens before it installs its signal handlers and starts the server.
struct Prepared {
    std::string token;
    std::shared_ptr<grpc::ServerCredentials> credentials;
    std::optional<gid_t> group;
    std::optional<varek::service::SocketPlace> socketPlace;
};

// The metrics at the address of --metrics, none (with the reason printed) when they cannot be
// served there. The figures tell about the runs, not the data, but anyone who reaches them can
// read them: an address beyond loopback is warned about.
std::unique_ptr<varek::service::MetricsExporter> serveMetrics(const std::string& address, const std::string& dataRoot,
                                                      varek::service::LogHub& hub)
{
    std::unique_ptr<varek::service::MetricsExporter> metrics;
    try {
        metrics = std::make_unique<varek::service::MetricsExporter>(address, dataRoot);
    } catch (const std::exception& e) {
        std::cerr << "### vorqid: --metrics: cannot serve on " << address << ": " << e.what() << std::endl;
        return nullptr;
    }
    if (!varek::service::isLoopback(address)) {
        std::cout << "### Warning: --metrics on " << address
                  << ": anyone who reaches it can read the runs' figures (no TLS, no token)" << std::endl;
    }
    const std::string host = address.substr(0, address.rfind(':'));
    hub.add("vorqid metrics on http://" + host + ":" + std::to_string(metrics->port()) + "/metrics");
    hub.add("vorqid status page on http://" + host + ":" + std::to_string(metrics->port()) + "/");
    return metrics;
}

// Leaves server reflection out of a server. Loading gRPC's reflection library adds reflection to
// every server that is built; this option takes the plugin away again before the server starts.
class WithoutReflection final : public grpc::ServerBuilderOption {
public:
    void UpdateArguments(grpc::ChannelArguments*) override {}
    void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override
    {
        std::erase_if(*plugins, [](const std::unique_ptr<grpc::ServerBuilderPlugin>& plugin) {
            return dynamic_cast<grpc::reflection::ProtoServerReflectionPlugin*>(plugin.get()) != nullptr;
        });
    }
};

// The token, the credentials, the socket's place and the data root; an exit status when the
// program ends here.
std::optional<int> prepare(const VorqidOptions& options, Prepared& prepared)
{
    const auto token = varek::service::loadToken(options.tokenFile);
    if (!token.ok()) {
        std::cerr << "### vorqid: " << token.status().message() << std::endl;
        return 1;
    }
    prepared.token = *token;
    if (!(prepared.credentials = varek::service::listenCredentials(options, prepared.token))) {
        return 1;
    }
    const bool isUnix = options.address.isUnix;
    prepared.group =
        varek::service::SocketPlace::groupId(options.socketGroup.empty() ? varek::service::DEFAULT_SOCKET_GROUP : options.socketGroup);
    if (isUnix && !options.socketGroup.empty() && !prepared.group) {
        std::cerr << "### vorqid: --socket-group: no group \"" << options.socketGroup << "\"" << std::endl;
        return VorqidOptions::EXIT_USAGE;
    }
    if (isUnix && !(prepared.socketPlace = varek::service::SocketPlace::prepare(options.address.path, prepared.group))) {
        return 1;
    }
    std::error_code rootError;
    std::filesystem::create_directories(options.dataRoot, rootError);
    if (rootError || !std::filesystem::is_directory(options.dataRoot)) {
        std::cerr << "### vorqid: cannot use the data root " << options.dataRoot << std::endl;
        return 1;
    }
    return std::nullopt;
}

// The server with the three services, the health service and, where it is allowed, reflection,
// started on the listening address; the port it took on TCP. Both gRPC settings below are
// process-wide ones that a builder reads when it is made or built.
std::unique_ptr<grpc::Server> startServer(const VorqidOptions& options, const Prepared& prepared,
                                          const std::vector<grpc::Service*>& services, int& port)
{
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    // Reflection lists every method and message: on TCP only when the operator asks for it.
    if (!options.address.isUnix && !options.reflection) {
        builder.SetOption(std::make_unique<WithoutReflection>());
    }
    grpc::ResourceQuota quota("vorqid");
    quota.SetMaxThreads(options.maxThreads);
    builder.SetResourceQuota(quota);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, MAX_STREAMS_PER_CONNECTION);
    builder.AddListeningPort(options.listen, prepared.credentials, &port);
    for (grpc::Service* service : services) {
        builder.RegisterService(service);
    }
    const mode_t savedUmask = ::umask(BIND_UMASK);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ::umask(savedUmask);
    return server;
}

// Serves until SIGINT or SIGTERM, then drains the service and ends the server; the exit status.
int serve(const VorqidOptions& options, const Prepared& prepared)
{
    const bool isUnix = options.address.isUnix;
    varek::service::LogHub hub(std::cout, varek::service::LogHub::DEFAULT_BACKLOG, varek::service::LogHub::DEFAULT_BACKLOG_BYTES,
                       varek::service::LogHub::isJournal(STDOUT_FILENO) ? varek::service::LogHub::Echo::journal
                                                                : varek::service::LogHub::Echo::plain);
    std::unique_ptr<varek::service::MetricsExporter> metrics;
    if (!options.metrics.empty() && !(metrics = serveMetrics(options.metrics, options.dataRoot, hub))) {
        return 1;
    }
    varek::service::DaqService service(std::filesystem::absolute(options.dataRoot), prepared.token, hub,
                               varek::service::DaqService::DEFAULT_MAX_SUBSCRIBERS, options.policy, metrics.get());
    // Gone before the service, so that the page no longer asks it.
    const varek::service::StatusPage::Shown shown =
        metrics ? metrics->page().show([&service] { return service.currentRunStatus(); }) : varek::service::StatusPage::Shown();
    varek::service::PipelineService pipelineService(service);
    varek::service::StatusService statusService(service);
    int port = 0;
    std::unique_ptr<grpc::Server> server =
        startServer(options, prepared, {&service, &pipelineService, &statusService}, port);
    if (!server || (!isUnix && port == 0)) {
        std::cerr << "### vorqid: cannot listen on " << options.listen << std::endl;
        return 1;
    }
    auto unlistened = [&] {
        if (isUnix) {
            prepared.socketPlace->remove();
        }
    };
    // Enabled above, so it is there unless gRPC itself failed; then no client could tell a draining
    // daemon from a serving one, and the daemon does not start.
    grpc::HealthCheckServiceInterface* const health = server->GetHealthCheckService();
    if (health == nullptr) {
        std::cerr << "### vorqid: the health service did not start" << std::endl;
        server->Shutdown();
        unlistened();
        return 1;
    }
    std::string listening = options.address.host + ":" + std::to_string(port);
    if (isUnix) {
        const auto guard = prepared.socketPlace->guard(options.socketGroup, prepared.group);
        if (!guard) {
            server->Shutdown();
            unlistened();
            return 1;
        }
        listening = options.listen + " (" + *guard + ")";
    }
    health->SetServingStatus(varek::rpc::Daq::service_full_name(), true);
    const bool tls = !options.certFile.empty();
    hub.add("vorqid listening on " + listening + (tls ? " (TLS)" : ""));
    varek::service::SystemdNotifier notifier;
    notifier.ready("listening on " + listening);
    varek::service::LivenessLoop liveness(service, notifier);
    liveness.runUntil(false, [] {
        std::this_thread::sleep_for(SIGNAL_POLL);
        return varek::stopRequested();
    });
    hub.add("vorqid stopping");
    // Said before the drain, which may take long: the server still takes calls until the run is
    // drained, but a balancer or a service manager should send no new work here meanwhile.
    notifier.stopping();
    health->SetServingStatus(false);
    std::future<void> drained = std::async(std::launch::async, [&service] { service.shutdown(); });
    liveness.runUntil(true, [&drained] { return drained.wait_for(SIGNAL_POLL) == std::future_status::ready; });
    drained.get();
    server->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
    server->Wait();
    unlistened();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    VorqidOptions options;
    if (auto status = VorqidOptions::parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), options)) {
        return *status;
    }
    Prepared prepared;
    if (auto status = prepare(options, prepared)) {
        return *status;
    }
    // The main thread looks at the stop flag by itself; the calls of the libraries' threads go on.
    varek::installStopHandler(varek::BlockingCalls::restarted);
    // A file-size limit then fails the write (EFBIG) instead of ending the daemon.
    varek::ignoreSignals({SIGPIPE, SIGXFSZ});
    return serve(options, prepared);
}
