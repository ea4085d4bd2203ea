// vorqid: serves the acquisition service (varek.rpc.Daq) with the streamer's receivers and
// consumers. Listens on loopback unless told otherwise; elsewhere only with TLS and a token,
// or with --insecure, which it warns about.

#include "Access.h"
#include "DaqService.h"
#include "LogHub.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr auto SIGNAL_POLL = std::chrono::milliseconds(100);
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(2);

std::atomic<bool> g_stopRequested{false};

void requestStop(int)
{
    g_stopRequested.store(true);
}

const char* const USAGE[] = {
    "Usage: vorqid [--listen HOST:PORT] [--data-root DIR] [--tls-cert FILE --tls-key FILE]",
    "              [--token-file FILE] [--insecure] [-h|--help] [-V|--version]",
    "Serves the acquisition service: pipelines of UDP or PCIe streams, each recorded to",
    "files under the data root or forwarded as UDP datagrams.",
    "  --listen HOST:PORT  : address to listen on (default 127.0.0.1:7750); port 0 takes a",
    "                        free port, which is printed.",
    "  --data-root DIR     : the only place files are written to (default /var/lib/vorqid).",
    "  --tls-cert FILE     : server certificate (PEM), with --tls-key; turns TLS on.",
    "  --tls-key FILE      : the certificate's private key (PEM).",
    "  --token-file FILE   : shared token every call must carry; else from VORQI_TOKEN.",
    "  --insecure          : allow an address other than loopback without TLS and token.",
};

struct Options {
    std::string listen = vorqid::DEFAULT_ADDRESS;
    std::string dataRoot = "/var/lib/vorqid";
    std::string certFile;
    std::string keyFile;
    std::string tokenFile;
    bool insecure = false;
};

int usage(std::ostream& out, int status)
{
    for (const char* line : USAGE) {
        out << line << std::endl;
    }
    return status;
}

// Parses the command line; an exit status when the program ends here.
std::optional<int> parse(const std::vector<std::string>& args, Options& options)
{
    const std::vector<std::pair<std::string, std::string*>> valued = {{"--listen", &options.listen},
                                                                      {"--data-root", &options.dataRoot},
                                                                      {"--tls-cert", &options.certFile},
                                                                      {"--tls-key", &options.keyFile},
                                                                      {"--token-file", &options.tokenFile}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "-h" || word == "--help") {
            return usage(std::cout, 0);
        }
        if (word == "-V" || word == "--version") {
            std::cout << "vorqid version " << VORQI_VERSION_MAJOR << "." << VORQI_VERSION_MINOR << "."
                      << VORQI_VERSION_PATCH << std::endl;
            return 0;
        }
        if (word == "--insecure") {
            options.insecure = true;
            continue;
        }
        bool known = false;
        for (const auto& [name, target] : valued) {
            if (word == name && i + 1 < args.size()) {
                *target = args[++i];
                known = true;
            }
        }
        if (!known) {
            std::cerr << "### vorqid: unknown or incomplete option \"" << word << "\"" << std::endl;
            return usage(std::cerr, EXIT_USAGE);
        }
    }
    return std::nullopt;
}

// The credentials to listen with; none (with the reason printed) when the options do not allow
// listening at all.
std::shared_ptr<grpc::ServerCredentials> credentials(const Options& options, const std::string& token)
{
    const bool tls = !options.certFile.empty() || !options.keyFile.empty();
    if (tls) {
        const auto cert = vorqid::readFile(options.certFile);
        const auto key = vorqid::readFile(options.keyFile);
        if (!cert || !key) {
            std::cerr << "### vorqid: TLS needs a readable --tls-cert and --tls-key" << std::endl;
            return nullptr;
        }
        grpc::SslServerCredentialsOptions ssl;
        ssl.pem_key_cert_pairs.push_back({*key, *cert});
        return grpc::SslServerCredentials(ssl);
    }
    if (!vorqid::isLoopback(options.listen)) {
        if (!options.insecure) {
            std::cerr << "### vorqid: listening on " << options.listen
                      << " needs --tls-cert, --tls-key and a token (or --insecure)" << std::endl;
            return nullptr;
        }
        std::cout << "### Warning: listening on " << options.listen << " without TLS"
                  << (token.empty() ? " and without a token" : "") << "; anyone who reaches it can run the DAQ"
                  << std::endl;
    }
    return grpc::InsecureServerCredentials();
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (auto status = parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), options)) {
        return *status;
    }
    std::string error;
    const auto token = vorqid::loadToken(options.tokenFile, error);
    if (!token) {
        std::cerr << "### vorqid: " << error << std::endl;
        return 1;
    }
    const bool tls = !options.certFile.empty();
    if (!vorqid::isLoopback(options.listen) && tls && token->empty() && !options.insecure) {
        std::cerr << "### vorqid: listening on " << options.listen << " needs a token (--token-file or "
                  << vorqid::TOKEN_VARIABLE << ")" << std::endl;
        return 1;
    }
    auto creds = credentials(options, *token);
    if (!creds) {
        return 1;
    }
    std::error_code rootError;
    std::filesystem::create_directories(options.dataRoot, rootError);
    if (rootError || !std::filesystem::is_directory(options.dataRoot)) {
        std::cerr << "### vorqid: cannot use the data root " << options.dataRoot << std::endl;
        return 1;
    }

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit then fails the write (EFBIG) instead of ending the daemon.
    std::signal(SIGXFSZ, SIG_IGN);

    vorqid::LogHub hub(std::cout);
    vorqid::DaqService service(std::filesystem::absolute(options.dataRoot), *token, hub);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(options.listen, creds, &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::cerr << "### vorqid: cannot listen on " << options.listen << std::endl;
        return 1;
    }
    const std::string host = options.listen.substr(0, options.listen.rfind(':'));
    hub.add("vorqid listening on " + host + ":" + std::to_string(port) + (tls ? " (TLS)" : ""));
    while (!g_stopRequested.load()) {
        std::this_thread::sleep_for(SIGNAL_POLL);
    }
    hub.add("vorqid stopping");
    service.shutdown();
    server->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
    server->Wait();
    return 0;
}
