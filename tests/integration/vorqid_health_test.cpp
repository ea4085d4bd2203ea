// vorqid's standard health and reflection services, called as a load balancer or a generic gRPC
// tool calls them: through classes generated from gRPC's published schema files, which share
// nothing with vorqid's own code.

#include "tests/integration/ChildProcess.h"
#include "tests/FirstStatus.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/PipelineBuild.h"
#include "tests/integration/StreamTools.h"
#include "tests/integration/VorqidDaemon.h"
#include "daq.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

#include <google/protobuf/descriptor.pb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varek::test {
namespace {

namespace health = grpc::health::v1;
namespace reflection = grpc::reflection::v1alpha;
namespace rpc = varek::rpc;
using namespace std::chrono_literals;
using Serving = health::HealthCheckResponse::ServingStatus;

const std::string DAQ = "varek.rpc.Daq";

std::unique_ptr<grpc::ClientContext> context()
{
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + 20s);
    return context;
}

// vorqid for one test, with reflection on TCP, which is served only when asked for.
class Daemon : public VorqidDaemon {
public:
    Daemon()
        : VorqidDaemon("vorqid_health_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
                       {"--reflection"})
    {
    }

    // The answer to a health Check of service, with the call's own status.
    std::pair<grpc::Status, Serving> check(const std::string& service) const
    {
        health::HealthCheckRequest request;
        request.set_service(service);
        health::HealthCheckResponse response;
        const grpc::Status status = health::Health::NewStub(channel())->Check(context().get(), request, &response);
        return {status, response.status()};
    }
};

// One request on a reflection stream and its answer; the answer's error code when it has one.
reflection::ServerReflectionResponse ask(const std::shared_ptr<grpc::Channel>& channel,
                                         const reflection::ServerReflectionRequest& request)
{
    const auto ctx = context();
    auto stream = reflection::ServerReflection::NewStub(channel)->ServerReflectionInfo(ctx.get());
    reflection::ServerReflectionResponse response;
    EXPECT_TRUE(stream->Write(request));
    stream->WritesDone();
    EXPECT_TRUE(stream->Read(&response)) << "no answer to " << request.ShortDebugString();
    const grpc::Status status = stream->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
}

TEST(VorqidHealth, TheDaemonAndItsServiceAreServingAndNothingElseIsKnown)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    struct Case {
        std::string service;
        grpc::StatusCode code;
        Serving serving;
    };
    // A service of the same schema package that vorqid does not serve is as unknown as any other.
    const Case cases[] = {
        {"", grpc::StatusCode::OK, health::HealthCheckResponse::SERVING},
        {DAQ, grpc::StatusCode::OK, health::HealthCheckResponse::SERVING},
        {"varek.rpc.Peripheral", grpc::StatusCode::NOT_FOUND, health::HealthCheckResponse::UNKNOWN},
        {"no.such.Service", grpc::StatusCode::NOT_FOUND, health::HealthCheckResponse::UNKNOWN},
    };
    for (const Case& c : cases) {
        const auto [status, serving] = daemon.check(c.service);
        EXPECT_EQ(status.error_code(), c.code) << "\"" << c.service << "\": " << status.error_message();
        EXPECT_EQ(serving, c.serving) << "\"" << c.service << "\"";
    }
}

// Reflection lists the services, and what it gives for the acquisition service is its whole
// schema: that needs the descriptors registered in vorqid, not just the service's name.
TEST(VorqidHealth, ReflectionListsTheServicesAndDescribesTheDaqService)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    reflection::ServerReflectionRequest request;
    request.set_list_services("");
    const reflection::ServerReflectionResponse listed = ask(daemon.channel(), request);
    std::set<std::string> names;
    for (const auto& service : listed.list_services_response().service()) {
        names.insert(service.name());
    }
    for (const std::string& name : {DAQ, std::string("grpc.health.v1.Health")}) {
        EXPECT_EQ(names.count(name), 1u) << name << " is not listed; answer: " << listed.ShortDebugString();
    }

    request.set_file_containing_symbol(DAQ);
    const reflection::ServerReflectionResponse described = ask(daemon.channel(), request);
    ASSERT_FALSE(described.has_error_response()) << described.error_response().error_message();
    std::set<std::string> methods;
    for (const std::string& bytes : described.file_descriptor_response().file_descriptor_proto()) {
        google::protobuf::FileDescriptorProto file;
        ASSERT_TRUE(file.ParseFromString(bytes));
        for (const auto& service : file.service()) {
            if (file.package() + "." + service.name() == DAQ) {
                for (const auto& method : service.method()) {
                    methods.insert(method.name());
                }
            }
        }
    }
    for (const char* method : {"ConfigPipeline", "Start", "Stop", "GetStatus"}) {
        EXPECT_EQ(methods.count(method), 1u) << "the schema given for " << DAQ << " lacks " << method;
    }
}

// After SIGTERM vorqid drains the run before it goes away; meanwhile it says NOT_SERVING. A Watch
// opened before sees the change; the run still reported as going on afterwards shows that it was
// said before the drain ended, not by gRPC as the server went away.
TEST(VorqidHealth, ADrainingDaemonIsNotServing)
{
    constexpr std::uint64_t BYTES = 50 * MB;
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    const auto daq = rpc::Daq::NewStub(daemon.channel());
    const int port = closedUdpPort();
    rpc::PipelineConfig pipeline;
    rpc::FileDestination* file = toFiles(udpStream(pipeline, port, 256), "drain");
    // Writes of 64 bytes: a consumer far slower than the stream, so that a backlog waits at the end.
    file->set_max_chunk_size(64);
    rpc::Empty empty;
    ASSERT_TRUE(daq->ConfigPipeline(context().get(), pipeline, &empty).ok());
    rpc::RunProperties run;
    run.set_run_no(3);
    rpc::RunProperties started;
    ASSERT_TRUE(daq->Start(context().get(), run, &started).ok());

    grpc::ClientContext watchContext;
    watchContext.set_deadline(std::chrono::system_clock::now() + 30s);
    health::HealthCheckRequest watched;
    watched.set_service(DAQ);
    auto watch = health::Health::NewStub(daemon.channel())->Watch(&watchContext, watched);
    health::HealthCheckResponse update;
    ASSERT_TRUE(watch->Read(&update));
    ASSERT_EQ(update.status(), health::HealthCheckResponse::SERVING);

    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(BYTES), "-r", "1000"}), 0);
    const auto received = [](const rpc::DaqStatus& s) {
        return s.stream_stats_size() > 0 ? s.stream_stats(0).received() : 0;
    };
    rpc::DaqStatus status = firstStatus(*daq, context());
    for (int i = 0; i < 400 && received(status) < BYTES; ++i) {
        std::this_thread::sleep_for(50ms);
        status = firstStatus(*daq, context());
    }
    ASSERT_EQ(received(status), BYTES) << daemon.process().transcript();
    ASSERT_LT(status.stream_stats(0).consumer_stats(0).consumed() + 5 * MB, BYTES)
        << "no backlog to drain: the consumer kept up";

    daemon.process().signal(SIGTERM);
    bool changed = false;
    for (int i = 0; i < 3 && !changed && watch->Read(&update); ++i) {
        changed = update.status() != health::HealthCheckResponse::SERVING;
    }
    ASSERT_TRUE(changed) << "the Watch saw no change after SIGTERM\n" << daemon.process().transcript();
    EXPECT_EQ(update.status(), health::HealthCheckResponse::NOT_SERVING);
    for (const std::string& service : {std::string(), DAQ}) {
        const auto [answer, serving] = daemon.check(service);
        EXPECT_TRUE(answer.ok()) << "\"" << service << "\": " << answer.error_message();
        EXPECT_EQ(serving, health::HealthCheckResponse::NOT_SERVING) << "\"" << service << "\"";
    }
    rpc::BoolValue running;
    ASSERT_TRUE(daq->IsRunning(context().get(), rpc::Empty(), &running).ok());
    EXPECT_TRUE(running.value()) << "the drain had ended before NOT_SERVING was said";
    watchContext.TryCancel();
    watch->Finish();
    EXPECT_EQ(daemon.process().waitForExit(60s), 0) << daemon.process().transcript();
}

}  // namespace
}  // namespace varek::test
