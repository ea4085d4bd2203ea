// vorqid: serves the acquisition service (varek.rpc.Daq) with the streamer's receivers and
// consumers, and beside it its own pipeline and status services (vorqid.v1). By default it listens
// on a unix socket that only its owner and the members of the operators' group vorqi may open. A
// TCP address is for remote control and needs TLS and a token, checked for every call at the
// transport; without them it is refused unless --insecure says otherwise, which is warned about.
// Beside the services it answers the standard health checks (so that load balancers and service
// managers can tell a draining daemon from a serving one) and, on the unix socket or when asked,
// server reflection (so that generic tools can list and call it without our schema files). The
// server's threads and each connection's streams are capped.

#include "service/Access.h"
#include "service/DaqService.h"
#include "service/PipelineService.h"
#include "service/StatusService.h"
#include "service/LogHub.h"
#include "service/MetricsExporter.h"
#include "service/SystemdNotifier.h"
#include "service/TokenCheck.h"
#include "net/UniqueFd.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr auto SIGNAL_POLL = std::chrono::milliseconds(100);
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(2);
// The socket: its owner and its group may connect; its directory, when vorqid makes it, may be
// entered by the same.
constexpr mode_t SOCKET_MODE = 0660;
constexpr mode_t OWNER_ONLY_MODE = 0600;
constexpr mode_t SOCKET_DIRECTORY_MODE = 0750;
// Held while the socket is bound, so that it is never open to others, not even for a moment.
constexpr mode_t BIND_UMASK = 0177;
constexpr std::size_t GROUP_BUFFER = 16384;
// The server's threads at most (--max-threads): each open call of a token holder takes one while it
// lasts, a status or log stream for as long as it is followed. Beyond them a call is refused with
// RESOURCE_EXHAUSTED rather than the daemon running out of threads for its runs.
constexpr int DEFAULT_MAX_THREADS = 64;
constexpr int MIN_THREADS = 4;
constexpr int MAX_THREADS = 4096;
// Threads of the daemon beside the server's and a run's: main, supervisor, the drain at shutdown,
// gRPC's own timer and executor threads, the metrics' server.
constexpr std::uint64_t OTHER_THREADS = 16;
// Calls open at once on one connection; vorqi-ctl needs one or two.
constexpr int MAX_STREAMS_PER_CONNECTION = 32;
// How often vorqid looks whether the service moved on, to tell the service manager; at most half
// the watchdog's interval, so that a ping is never late.
constexpr auto LIVENESS_PERIOD = std::chrono::seconds(1);
// While a drain at shutdown moves on, the manager waits this much longer than its stop timeout.
constexpr auto DRAIN_GRACE = std::chrono::seconds(30);

std::atomic<bool> g_stopRequested{false};

void requestStop(int)
{
    g_stopRequested.store(true);
}

const char* const USAGE[] = {
    "Usage: vorqid [--listen unix:PATH|HOST:PORT] [--socket-group GROUP] [--data-root DIR]",
    "              [--tls-cert FILE --tls-key FILE] [--token-file FILE] [--insecure]",
    "              [--metrics HOST:PORT] [--reflection] [--max-threads N]",
    "              [--kafka-files DIR] [--zmq-public] [--zmq-curve DIR]",
    "              [--zmq-max-connections N] [--drain-time SECONDS] [-h|--help] [-V|--version]",
    "Serves the acquisition service: pipelines of UDP or PCIe streams, each recorded to",
    "files under the data root or forwarded as UDP datagrams.",
    "  --listen ADDRESS    : unix:PATH, a unix socket (default unix:/run/vorqid/vorqid.sock),",
    "                        or HOST:PORT for remote control, which needs TLS and a token;",
    "                        port 0 takes a free port, which is printed.",
    "  --socket-group NAME : the group (name or number) whose members may use the unix",
    "                        socket (default vorqi); the socket has mode 0660, or 0600 when",
    "                        the default group does not exist or cannot be given to it. The",
    "                        socket's directory must be vorqid's user's or root's, and no",
    "                        one else may write to it unless it has the sticky bit.",
    "  --data-root DIR     : the only place files are written to (default /var/lib/vorqid).",
    "  --tls-cert FILE     : server certificate (PEM), with --tls-key; turns TLS on.",
    "  --tls-key FILE      : the certificate's private key (PEM).",
    "  --token-file FILE   : shared token every call must carry; else from VORQI_TOKEN.",
    "  --insecure          : allow a TCP address without TLS or without a token (warned about).",
    "  --min-free-space SIZE : a run that records files starts only with this much free space",
    "                        in the data root (default 1G; SIZE in bytes, or with K, M, G, T).",
    "  --warn-free-space SIZE : a recording run warns when the free space falls below this",
    "                        (default 10G).",
    "  --metrics HOST:PORT : serve metrics for Prometheus at http://HOST:PORT/metrics and a",
    "                        status page at http://HOST:PORT/ (off by default); HOST is a",
    "                        numeric address, usually 127.0.0.1; port 0 takes a free port,",
    "                        which is printed.",
    "  --reflection        : serve gRPC server reflection on a TCP address too (always on the",
    "                        unix socket); with a token, reflection asks for it as well.",
    "  --max-threads N     : the server's threads at most (default 64, 4 to 4096); calls",
    "                        beyond them are refused (RESOURCE_EXHAUSTED).",
    "  --kafka-files DIR   : the only directory a Kafka consumer's files (CA, certificate, key,",
    "                        password file) may lie in (default /etc/vorqid/kafka).",
    "  --zmq-public        : let ZeroMQ consumers bind addresses beyond loopback (each is",
    "                        warned about at Start); without it they are refused.",
    "  --zmq-curve DIR     : ZeroMQ consumers admit CURVE clients only: the server's key pair",
    "                        from DIR/server.key (Z85 secret key, mode 0600) and DIR/server.pub,",
    "                        the allowed client keys from DIR/clients/*.pub (Z85).",
    "  --zmq-max-connections N : connections one ZeroMQ endpoint holds at once (default 64);",
    "                        more are closed as soon as they are accepted.",
    "  --drain-time SECONDS : how long a run's consumers get, once its intake has ended, to",
    "                        deliver what the rings hold (default 60, 1 to 86400); what is",
    "                        left then is counted as undelivered.",
};

struct Options {
    std::string listen = vorqid::DEFAULT_ADDRESS;
    std::string dataRoot = "/var/lib/vorqid";
    std::string certFile;
    std::string keyFile;
    std::string tokenFile;
    std::string socketGroup;
    bool insecure = false;
    std::string minFreeSpace;
    std::string warnFreeSpace;
    std::string metrics;
    std::string kafkaFiles = vorqid::CheckPolicy::DEFAULT_KAFKA_FILES;
    bool reflection = false;
    std::string maxThreadsText;
    std::string drainTimeText;
    int maxThreads = DEFAULT_MAX_THREADS;
    bool zmqPublic = false;
    std::string zmqCurve;
    std::string zmqMaxConnections;
    vorqid::CheckPolicy policy;
    vorqid::Address address;
};

// A whole number from `least` to `most`, written as nothing but its digits; none otherwise.
std::optional<int> parseCount(const std::string& text, int least, int most)
{
    int value = 0;
    const auto [rest, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failed != std::errc() || rest != text.data() + text.size() || value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

// "4096", "512M", "1G": bytes, or binary multiples of them; none when it is not such a size.
std::optional<std::uint64_t> parseSize(const std::string& text)
{
    std::size_t end = 0;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
        ++end;
    }
    if (end == 0 || end + 1 < text.size()) {
        return std::nullopt;
    }
    int shift = 0;
    if (end < text.size()) {
        const std::string units = "KMGT";
        const std::size_t unit = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[end]))));
        if (unit == std::string::npos) {
            return std::nullopt;
        }
        shift = 10 * static_cast<int>(unit + 1);
    }
    std::uint64_t value = 0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + end, value);
    if (error != std::errc() || rest != text.data() + end || value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
        return std::nullopt;
    }
    return value << shift;
}

int usage(std::ostream& out, int status)
{
    for (const char* line : USAGE) {
        out << line << std::endl;
    }
    return status;
}

// The ZeroMQ options into the policy, with the daemon's one ZeroMQ context; an exit status when the
// program ends here.
std::optional<int> checkZmq(Options& options)
{
    varek::ZmqAccess access;
    if (!options.zmqMaxConnections.empty()) {
        const std::string& text = options.zmqMaxConnections;
        const std::optional<int> cap = parseCount(text, 1, varek::ZmqAccess::MAX_CONNECTIONS);
        if (!cap) {
            std::cerr << "### vorqid: --zmq-max-connections: \"" << text.substr(0, 32) << "\" is not 1 to "
                      << varek::ZmqAccess::MAX_CONNECTIONS << std::endl;
            return EXIT_USAGE;
        }
        access.maxConnections = *cap;
    }
    if (!options.zmqCurve.empty()) {
        if (const std::string why = varek::ZmqContext::loadCurveKeys(options.zmqCurve, access); !why.empty()) {
            std::cerr << "### vorqid: --zmq-curve: " << why << std::endl;
            return 1;
        }
    }
    options.policy.allowPublicZmq = options.zmqPublic;
    options.policy.zmqContext = std::make_shared<varek::ZmqContext>(std::move(access));
    return std::nullopt;
}

// Checks what the options say together; an exit status when the program ends here.
std::optional<int> check(Options& options)
{
    std::string error;
    const auto address = vorqid::parseAddress(options.listen, error);
    if (!address) {
        std::cerr << "### vorqid: --listen: " << error << std::endl;
        return EXIT_USAGE;
    }
    options.address = *address;
    if (options.certFile.empty() != options.keyFile.empty()) {
        std::cerr << "### vorqid: --tls-cert and --tls-key go together" << std::endl;
        return EXIT_USAGE;
    }
    if (!options.socketGroup.empty() && !options.address.isUnix) {
        std::cerr << "### vorqid: --socket-group applies to a unix socket only" << std::endl;
        return EXIT_USAGE;
    }
    for (const auto& [name, text, target] :
         {std::tuple{"--min-free-space", &options.minFreeSpace, &options.policy.diskReserve},
          std::tuple{"--warn-free-space", &options.warnFreeSpace, &options.policy.diskWarning}}) {
        if (text->empty()) {
            continue;
        }
        const std::optional<std::uint64_t> size = parseSize(*text);
        if (!size) {
            std::cerr << "### vorqid: " << name << ": \"" << *text << "\" is not a size (bytes, or with K, M, G, T)"
                      << std::endl;
            return EXIT_USAGE;
        }
        *target = *size;
    }
    // An empty directory lets no Kafka property name a file.
    options.policy.kafkaFiles =
        options.kafkaFiles.empty() ? std::filesystem::path() : std::filesystem::absolute(options.kafkaFiles);
    if (!options.metrics.empty() && !vorqid::MetricsExporter::checkAddress(options.metrics, error)) {
        std::cerr << "### vorqid: --metrics: " << error << std::endl;
        return EXIT_USAGE;
    }
    if (!options.maxThreadsText.empty()) {
        const std::string& text = options.maxThreadsText;
        const std::optional<int> threads = parseCount(text, MIN_THREADS, MAX_THREADS);
        if (!threads) {
            std::cerr << "### vorqid: --max-threads: \"" << text.substr(0, 16) << "\" is not a number from "
                      << MIN_THREADS << " to " << MAX_THREADS << std::endl;
            return EXIT_USAGE;
        }
        options.maxThreads = *threads;
    }
    options.policy.threadReserve = static_cast<std::uint64_t>(options.maxThreads) + OTHER_THREADS;
    if (!options.drainTimeText.empty()) {
        const std::string& text = options.drainTimeText;
        const int most = static_cast<int>(vorqid::CheckPolicy::MAX_DRAIN_TIME.count());
        const std::optional<int> seconds = parseCount(text, 1, most);
        if (!seconds) {
            std::cerr << "### vorqid: --drain-time: \"" << text.substr(0, 16)
                      << "\" is not a number of seconds from 1 to " << most << std::endl;
            return EXIT_USAGE;
        }
        options.policy.drainTime = std::chrono::seconds(*seconds);
    }
    return checkZmq(options);
}

// Parses the command line; an exit status when the program ends here.
std::optional<int> parse(const std::vector<std::string>& args, Options& options)
{
    const std::vector<std::pair<std::string, std::string*>> valued = {
        {"--listen", &options.listen},        {"--data-root", &options.dataRoot},
        {"--tls-cert", &options.certFile},    {"--tls-key", &options.keyFile},
        {"--token-file", &options.tokenFile}, {"--socket-group", &options.socketGroup},
        {"--min-free-space", &options.minFreeSpace}, {"--warn-free-space", &options.warnFreeSpace},
        {"--metrics", &options.metrics},      {"--kafka-files", &options.kafkaFiles},
        {"--max-threads", &options.maxThreadsText}, {"--zmq-curve", &options.zmqCurve},
        {"--zmq-max-connections", &options.zmqMaxConnections}, {"--drain-time", &options.drainTimeText}};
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
        if (word == "--reflection") {
            options.reflection = true;
            continue;
        }
        if (word == "--zmq-public") {
            options.zmqPublic = true;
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
    return check(options);
}

// What --insecure gives up at this address, said once at start in every case it is given.
void warnInsecure(const Options& options, bool tls, bool token)
{
    const std::string& where = options.listen;
    if (options.address.isUnix) {
        std::cout << "### Warning: --insecure changes nothing on the unix socket " << where
                  << ": its mode and group decide who may call" << std::endl;
        return;
    }
    const std::string who =
        vorqid::isLoopback(where) ? "any local user can run the DAQ" : "anyone who reaches it can run the DAQ";
    if (!tls && token) {
        std::cout << "### Warning: --insecure: listening on " << where
                  << " without TLS; the token travels in the clear, and whoever reads it can run the DAQ" << std::endl;
    } else if (!tls) {
        std::cout << "### Warning: --insecure: listening on " << where << " without TLS and without a token; " << who
                  << std::endl;
    } else if (!token) {
        std::cout << "### Warning: --insecure: listening on " << where << " with TLS but without a token; " << who
                  << std::endl;
    } else {
        std::cout << "### Warning: --insecure given, but " << where
                  << " has TLS and a token: callers must still present both" << std::endl;
    }
}

// The credentials to listen with; none (with the reason printed) when the options do not allow
// listening at all.
std::shared_ptr<grpc::ServerCredentials> credentials(const Options& options, const std::string& token)
{
    const bool tls = !options.certFile.empty();
    if (!options.address.isUnix && !(tls && !token.empty()) && !options.insecure) {
        std::cerr << "### vorqid: listening on " << options.listen
                  << " needs --tls-cert, --tls-key and a token (--token-file or " << vorqid::TOKEN_VARIABLE
                  << "), or --insecure; local control goes through a unix socket (--listen unix:PATH)" << std::endl;
        return nullptr;
    }
    if (options.insecure) {
        warnInsecure(options, tls, !token.empty());
    }
    if (!tls) {
        return grpc::InsecureServerCredentials();
    }
    const auto cert = vorqid::readFile(options.certFile);
    const auto key = vorqid::readFile(options.keyFile);
    if (!cert || !key) {
        std::cerr << "### vorqid: TLS needs a readable --tls-cert and --tls-key" << std::endl;
        return nullptr;
    }
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    std::shared_ptr<grpc::ServerCredentials> secure = grpc::SslServerCredentials(ssl);
    // Every call, to every service but health, shows the token before any handler (or thread) is
    // given to it. Only TLS credentials run a processor: gRPC 1.51's insecure ones abort the
    // process when given one, so a token without TLS rests on the services' own check.
    if (!token.empty()) {
        secure->SetAuthMetadataProcessor(std::make_shared<vorqid::TokenCheck>(token));
    }
    return secure;
}

// The group id of a name or number; none when there is no such group.
std::optional<gid_t> groupId(const std::string& name)
{
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(GROUP_BUFFER);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_gid;
    }
    if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<gid_t>(std::stoul(name));
    }
    return std::nullopt;
}

// Whether a service already answers on the socket at path.
bool answers(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Why the socket's directory, open at fd, may not hold vorqid's socket, or "": another user's
// directory, or one that others may write to without the sticky bit, would let them swap the
// socket for something else of their choosing.
std::string unsafePlace(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::strerror(errno);
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return "it belongs to the user " + std::to_string(info.st_uid) + ", not to vorqid's user or root";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("others may write to it (mode ") + mode + ") and it has no sticky bit";
    }
    return "";
}

// The unix socket's place: its directory, made (0750, in the socket's group) when missing, open and
// safe to bind in, and no other service answering there. None, with the reason printed, when it
// cannot be used.
std::optional<UniqueFd> prepareSocketPlace(const std::string& path, std::optional<gid_t> group)
{
    const std::filesystem::path directory = std::filesystem::absolute(path).parent_path();
    const bool made = ::mkdir(directory.c_str(), SOCKET_DIRECTORY_MODE) == 0;
    if (!made && errno != EEXIST) {
        std::cerr << "### vorqid: cannot make the socket directory " << directory.string() << ": "
                  << std::strerror(errno) << std::endl;
        return std::nullopt;
    }
    UniqueFd fd(::open(directory.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        std::cerr << "### vorqid: cannot open the socket directory " << directory.string() << ": "
                  << std::strerror(errno) << std::endl;
        return std::nullopt;
    }
    if (made) {
        // mkdir applies the umask; the mode is meant as given. Set on the directory that was
        // opened, whatever its name leads to by now.
        ::fchmod(fd.get(), SOCKET_DIRECTORY_MODE);
        if (group && ::fchown(fd.get(), static_cast<uid_t>(-1), *group) != 0) {
            ::fchmod(fd.get(), S_IRWXU);
        }
    }
    if (const std::string why = unsafePlace(fd.get()); !why.empty()) {
        std::cerr << "### vorqid: refusing the socket directory " << directory.string() << ": " << why << std::endl;
        return std::nullopt;
    }
    if (answers(path)) {
        std::cerr << "### vorqid: another service already listens on " << path << std::endl;
        return std::nullopt;
    }
    return fd;
}

// Gives the bound socket its group and mode without following a link: the name is looked up once,
// without following it, relative to the directory that was checked; the owner and the mode are
// then set on that very file, which must be a socket of vorqid's user. A name swapped for a link
// meanwhile is refused, and the link's target is left as it was. Until then the socket has the
// bind's umask (0600): nobody else may connect to it. The line that says who may use it; none
// (with the reason printed) when it cannot be guarded.
std::optional<std::string> guardSocket(int directory, const std::string& path, const std::string& asked,
                                       std::optional<gid_t> group)
{
    const std::string name = asked.empty() ? vorqid::DEFAULT_SOCKET_GROUP : asked;
    const std::string leaf = std::filesystem::path(path).filename().string();
    const UniqueFd socket(::openat(directory, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!socket.valid() || ::fstat(socket.get(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        std::cerr << "### vorqid: " << path << " is no longer the socket vorqid bound; refusing to guard it"
                  << std::endl;
        return std::nullopt;
    }
    // An O_PATH descriptor takes no fchmod; its name under /proc/self/fd leads to the file it
    // holds, never through a link.
    const std::string held = "/proc/self/fd/" + std::to_string(socket.get());
    auto setMode = [&held](mode_t mode) { return ::chmod(held.c_str(), mode) == 0; };
    if (group && ::fchownat(socket.get(), "", static_cast<uid_t>(-1), *group, AT_EMPTY_PATH) == 0 &&
        setMode(SOCKET_MODE)) {
        return "socket mode 0660, group " + name;
    }
    const std::string why = group ? std::string(std::strerror(errno)) : "no such group";
    if (!asked.empty()) {
        std::cerr << "### vorqid: cannot give the socket " << path << " the group " << name << ": " << why << std::endl;
        return std::nullopt;
    }
    if (!setMode(OWNER_ONLY_MODE)) {
        std::cerr << "### vorqid: cannot set the mode of the socket " << path << std::endl;
        return std::nullopt;
    }
    return "socket mode 0600, its owner only (group " + name + ": " + why + ")";
}

// The metrics at the address of --metrics, none (with the reason printed) when they cannot be
// served there. The figures tell about the runs, not the data, but anyone who reaches them can
// read them: an address beyond loopback is warned about.
std::unique_ptr<vorqid::MetricsExporter> serveMetrics(const std::string& address, const std::string& dataRoot,
                                                      vorqid::LogHub& hub)
{
    std::unique_ptr<vorqid::MetricsExporter> metrics;
    try {
        metrics = std::make_unique<vorqid::MetricsExporter>(address, dataRoot);
    } catch (const std::exception& e) {
        std::cerr << "### vorqid: --metrics: cannot serve on " << address << ": " << e.what() << std::endl;
        return nullptr;
    }
    if (!vorqid::isLoopback(address)) {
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

// Waits until finished() says so. Meanwhile, whenever the service has moved on since the last look,
// tells the service manager that vorqid is alive and, once stopping, that the stop may take longer:
// a stuck service gets no ping and the watchdog restarts it, a long drain is not cut short.
void superviseUntil(vorqid::DaqService& service, vorqid::SystemdNotifier& notifier, bool stopping,
                    const std::function<bool()>& finished)
{
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(LIVENESS_PERIOD);
    if (notifier.watchdogInterval().count() > 0) {
        period = std::min<std::chrono::steady_clock::duration>(period, notifier.watchdogInterval() / 2);
    }
    std::uint64_t mark = service.progressMark();
    auto due = std::chrono::steady_clock::now() + period;
    while (!finished()) {
        if (!notifier.active() || std::chrono::steady_clock::now() < due) {
            continue;
        }
        due += period;
        const std::uint64_t now = service.progressMark();
        if (now == mark) {
            continue;
        }
        mark = now;
        notifier.alive();
        if (stopping) {
            notifier.extendTimeout(DRAIN_GRACE);
        }
    }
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
    auto creds = credentials(options, *token);
    if (!creds) {
        return 1;
    }
    const bool isUnix = options.address.isUnix;
    const std::optional<gid_t> group =
        groupId(options.socketGroup.empty() ? vorqid::DEFAULT_SOCKET_GROUP : options.socketGroup);
    if (isUnix && !options.socketGroup.empty() && !group) {
        std::cerr << "### vorqid: --socket-group: no group \"" << options.socketGroup << "\"" << std::endl;
        return EXIT_USAGE;
    }
    std::optional<UniqueFd> socketPlace;
    if (isUnix && !(socketPlace = prepareSocketPlace(options.address.path, group))) {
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

    vorqid::LogHub hub(std::cout, vorqid::LogHub::DEFAULT_BACKLOG, vorqid::LogHub::DEFAULT_BACKLOG_BYTES,
                       vorqid::LogHub::isJournal(STDOUT_FILENO) ? vorqid::LogHub::Echo::journal
                                                               : vorqid::LogHub::Echo::plain);
    std::unique_ptr<vorqid::MetricsExporter> metrics;
    if (!options.metrics.empty() && !(metrics = serveMetrics(options.metrics, options.dataRoot, hub))) {
        return 1;
    }
    vorqid::DaqService service(std::filesystem::absolute(options.dataRoot), *token, hub,
                               vorqid::DaqService::DEFAULT_MAX_SUBSCRIBERS, options.policy, metrics.get());
    // Gone before the service, so that the page no longer asks it.
    const vorqid::StatusPage::Shown shown =
        metrics ? metrics->page().show([&service] { return service.currentRunStatus(); }) : vorqid::StatusPage::Shown();
    // Both are process-wide settings that a builder reads when it is made or built.
    vorqid::PipelineService pipelineService(service);
    vorqid::StatusService statusService(service);
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    // Reflection lists every method and message: on TCP only when the operator asks for it.
    if (!isUnix && !options.reflection) {
        builder.SetOption(std::make_unique<WithoutReflection>());
    }
    grpc::ResourceQuota quota("vorqid");
    quota.SetMaxThreads(options.maxThreads);
    builder.SetResourceQuota(quota);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, MAX_STREAMS_PER_CONNECTION);
    int port = 0;
    builder.AddListeningPort(options.listen, creds, &port);
    builder.RegisterService(&service);
    builder.RegisterService(&pipelineService);
    builder.RegisterService(&statusService);
    const mode_t savedUmask = ::umask(BIND_UMASK);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ::umask(savedUmask);
    if (!server || (!isUnix && port == 0)) {
        std::cerr << "### vorqid: cannot listen on " << options.listen << std::endl;
        return 1;
    }
    // Enabled above, so it is there unless gRPC itself failed; then no client could tell a draining
    // daemon from a serving one, and the daemon does not start.
    grpc::HealthCheckServiceInterface* const health = server->GetHealthCheckService();
    if (health == nullptr) {
        std::cerr << "### vorqid: the health service did not start" << std::endl;
        server->Shutdown();
        if (isUnix) {
            ::unlink(options.address.path.c_str());
        }
        return 1;
    }
    std::string listening = options.address.host + ":" + std::to_string(port);
    if (isUnix) {
        const auto guard = guardSocket(socketPlace->get(), options.address.path, options.socketGroup, group);
        if (!guard) {
            server->Shutdown();
            ::unlink(options.address.path.c_str());
            return 1;
        }
        listening = options.listen + " (" + *guard + ")";
    }
    health->SetServingStatus(varek::rpc::Daq::service_full_name(), true);
    const bool tls = !options.certFile.empty();
    hub.add("vorqid listening on " + listening + (tls ? " (TLS)" : ""));
    vorqid::SystemdNotifier notifier;
    notifier.ready("listening on " + listening);
    superviseUntil(service, notifier, false, [] {
        std::this_thread::sleep_for(SIGNAL_POLL);
        return g_stopRequested.load();
    });
    hub.add("vorqid stopping");
    // Said before the drain, which may take long: the server still takes calls until the run is
    // drained, but a balancer or a service manager should send no new work here meanwhile.
    notifier.stopping();
    health->SetServingStatus(false);
    std::future<void> drained = std::async(std::launch::async, [&service] { service.shutdown(); });
    superviseUntil(service, notifier, true,
                   [&drained] { return drained.wait_for(SIGNAL_POLL) == std::future_status::ready; });
    drained.get();
    server->Shutdown(std::chrono::system_clock::now() + SHUTDOWN_GRACE);
    server->Wait();
    if (isUnix) {
        ::unlink(options.address.path.c_str());
    }
    return 0;
}
