// vorqi-ctl: drives vorqid from a shell or a script. One subcommand per call; exit status 0 on
// success, 1 when the service refused or could not be reached (or took no user data), 2 for a bad
// command line or user data that is not JSON, 3 when the pipeline file cannot be read or parsed, 4
// when a stopped run ended with an error or lost data (stop and wait then print one line per loss
// on standard error), 6 when vorqid is shutting down (also for a follower of the status or the
// log, top included, once its run has drained, and for a run that stop or wait saw interrupted by
// the shutdown), 7 when wait's seconds ran out before the run ended.
// "verify" checks a recording against its manifest without the service; its statuses are those
// of verifyManifest() (ManifestCheck.h): 1 for a file that does not match, is not a regular file
// or (in someone else's manifest) not the manifest owner's, 2 again for a bad command line or a
// --root not above the manifest, 3 again for a manifest that cannot be read or parsed, is too
// large or too deep, or names a file outside its directory (or the root), 5 for a run that did
// not end cleanly, 6 for a run that ended but lost data.

#include "net/SignalHandler.h"
#include "net/UniqueFd.h"
#include "service/Access.h"
#include "service/ManifestCheck.h"
#include "service/RunLosses.h"
#include "service/RunStatusText.h"
#include "daq.grpc.pb.h"
#include "vorqid_pipeline.grpc.pb.h"
#include "vorqid_status.grpc.pb.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using varek::rpc::Daq;

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_BAD_FILE = 3;
constexpr int EXIT_RUN_FAILED = 4;
constexpr int EXIT_SHUTTING_DOWN = 6;
constexpr int EXIT_TIMED_OUT = 7;
constexpr auto CALL_TIMEOUT = std::chrono::seconds(30);
constexpr std::uint64_t MB = 1000000;

const char* const USAGE[] = {
    "Usage: vorqi-ctl [--address unix:PATH|HOST:PORT] [--token-file FILE] [--tls-ca FILE] [--json] COMMAND",
    "Commands:",
    "  config FILE.json  : configure the pipeline (PipelineConfig, or vorqid's ExtendedPipelineConfig",
    "                      with ZeroMQ consumers, in JSON form)",
    "  start RUN [SECS]  : start run RUN, for SECS seconds (0 or none: until stop)",
    "  status [--follow] : print the run's status, a row per consumer, once, or every second until",
    "                      Ctrl-C or until vorqid shuts down (after the final status of a run it",
    "                      drained)",
    "  top               : the status, refreshed in place every second on a terminal until q or",
    "                      Ctrl-C (elsewhere one table a second, until its reader goes)",
    "  userdata [--stream N] [--content-id N] JSON|- : insert user data (a JSON text, or standard",
    "                      input's with -) into stream N (default 0) of the run going on",
    "  stop              : stop the run, wait for its drain (progress on standard error), print",
    "                      its final status",
    "  wait [SECS]       : wait until the run ends (at most SECS seconds), print its final status;",
    "                      at once with the last run's when none is going on",
    "  log [-f|--follow] [-n N] : print the service's log lines, each after its time (UTC), and",
    "                      exit; only the last N; with -f also the lines to come, until Ctrl-C or",
    "                      until vorqid shuts down",
    "  version           : print the service's version",
    "  verify MANIFEST [--root DIR] : check a recording against its run manifest (offline, no",
    "                      service needed); names stay below the manifest's directory, or DIR",
    "Options (before or after the command):",
    "  --address ADDRESS : the service, unix:PATH or HOST:PORT (default unix:/run/vorqid/vorqid.sock)",
    "  --token-file FILE : the shared token (else from VORQI_TOKEN)",
    "  --tls-ca FILE     : connect with TLS, trusting the certificates in FILE (PEM)",
    "  --json            : print statuses as JSON (status, wait: vorqid's typed status, one object",
    "                      a line, counts as numbers; stop: the Daq status)",
    "Exit status: 0 done (stop, wait: the run's verdict is clean), 1 refused or unreachable (userdata:",
    "also not taken), 2 bad command line or user data that is not JSON, 3 bad pipeline file, 4 the",
    "stopped or awaited run ended with an error or lost data (its final status lists it; a line per",
    "loss on standard error), 6 vorqid is shutting down (status --follow, top and log -f end with",
    "it, once its run has drained; stop and wait also for a run the shutdown interrupted), 7 wait's",
    "SECS ran out before the run ended (it goes on).",
    "verify: 0 every file matches and the run ended cleanly, 1 a file is missing, short, too long,",
    "differs, is not a regular file or (in another's manifest) not the manifest owner's, 2 bad",
    "command line or DIR not above the manifest, 3 the manifest cannot be read, is over 16 MiB or",
    "nests deeper than 32, or names a file outside its directory (or DIR), 5 every file matches",
    "but the run did not end cleanly (no end, failed, or ended by vorqid's shutdown), 6 every",
    "file matches and the run ended, but it lost data (a line per loss).",
};

struct Options {
    std::string address = varek::service::DEFAULT_ADDRESS;
    std::string tokenFile;
    std::string caFile;
    bool json = false;
    std::vector<std::string> command;
};

int usage(std::ostream& out, int status)
{
    for (const char* line : USAGE) {
        out << line << std::endl;
    }
    return status;
}

int badUsage(const std::string& why)
{
    std::cerr << "### vorqi-ctl: " << why << std::endl;
    return usage(std::cerr, EXIT_USAGE);
}

// Why a unix socket cannot be connected to, as the system says it; empty when it can.
std::string socketTrouble(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        return "the socket path is too long";
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::strerror(errno);
    }
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    ::close(fd);
    return connected ? "" : std::strerror(error);
}

// Set once from the command line, read by refused() to say what may have gone wrong.
struct Reach {
    varek::service::Address address;
    bool tls = false;
};
Reach g_reach;

// A hint for a service that could not be reached: the socket's permission, or TLS on one side
// only.
void hintUnavailable()
{
    if (g_reach.address.isUnix) {
        const std::string trouble = socketTrouble(g_reach.address.path);
        if (!trouble.empty()) {
            std::cerr << "### cannot connect to " << g_reach.address.path << ": " << trouble
                      << (trouble == std::strerror(EACCES) ? " (the socket's group, vorqid by default, may use it)"
                                                           : "")
                      << std::endl;
            return;
        }
    }
    if (g_reach.tls) {
        std::cerr << "### the server may not use TLS: try without --tls-ca" << std::endl;
    } else {
        std::cerr << "### the server may require TLS: try --tls-ca FILE (the CA that signed its certificate)"
                  << std::endl;
    }
}

// Whether vorqid itself said that it is shutting down, in the call's trailing metadata.
bool shuttingDown(const grpc::ClientContext& context)
{
    return context.GetServerTrailingMetadata().count(varek::service::SHUTTING_DOWN) != 0;
}

// Prints the service's own text and code. A hint about reaching the service only for an
// UNAVAILABLE that came from no service: neither vorqid's own (`context`, when known) nor one
// ending a call that had already been `answered`.
int refused(const std::string& what, const grpc::Status& status, const grpc::ClientContext* context = nullptr,
            bool answered = false)
{
    std::cerr << "### vorqi-ctl: " << what << ": " << status.error_message() << " (code "
              << static_cast<int>(status.error_code()) << ")" << std::endl;
    if (context != nullptr && shuttingDown(*context)) {
        return EXIT_SHUTTING_DOWN;
    }
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && !answered) {
        hintUnavailable();
    }
    return EXIT_REFUSED;
}

// A whole non-negative number that fits 32 bits.
std::optional<std::uint32_t> number(const std::string& text)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(text);
    if (value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

class Client {
public:
    Client(std::shared_ptr<grpc::Channel> channel, std::string token)
        : m_channel(channel)
        , m_stub(Daq::NewStub(std::move(channel)))
        , m_token(std::move(token))
    {
    }

    // A context for one call: the token, and a deadline unless the call is a stream to follow.
    std::unique_ptr<grpc::ClientContext> context(bool deadline = true) const
    {
        auto context = std::make_unique<grpc::ClientContext>();
        if (!m_token.empty()) {
            context->AddMetadata("authorization", "Bearer " + m_token);
        }
        if (deadline) {
            context->set_deadline(std::chrono::system_clock::now() + CALL_TIMEOUT);
        }
        return context;
    }

    Daq::Stub& stub() { return *m_stub; }
    vorqid::v1::Status::Stub& status() { return *m_status; }
    const std::shared_ptr<grpc::Channel>& channel() const { return m_channel; }

private:
    std::shared_ptr<grpc::Channel> m_channel;
    std::unique_ptr<Daq::Stub> m_stub;
    std::unique_ptr<vorqid::v1::Status::Stub> m_status = vorqid::v1::Status::NewStub(m_channel);
    std::string m_token;
};

// The Daq status as stop --json prints it: protobuf's JSON form, every field named as in the schema.
void printDaqJson(const varek::rpc::DaqStatus& status)
{
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    options.always_print_primitive_fields = true;
    (void)google::protobuf::util::MessageToJsonString(status, &text, options);
    std::cout << text << std::endl;
}

// Whether a consumer of the pipeline is of a kind, or has a lag policy, that only vorqid's own
// schema has: its target is a field that the Daq schema's consumer lacks.
bool extended(const vorqid::v1::ExtendedPipelineConfig& pipeline)
{
    const google::protobuf::Descriptor* daq = varek::rpc::Consumer::descriptor();
    for (const auto& stream : pipeline.streams()) {
        for (const auto& consumer : stream.consumers()) {
            const auto target = static_cast<int>(consumer.target_case());
            const bool daqKind = target == 0 || daq->FindFieldByNumber(target) != nullptr;
            if (!daqKind || consumer.lag_policy() != vorqid::v1::LAG_POLICY_DEFAULT) {
                return true;
            }
        }
    }
    return false;
}

int config(Client& client, const std::vector<std::string>& args)
{
    if (args.size() != 2) {
        return badUsage("config takes one file");
    }
    const auto text = varek::service::readFile(args[1]);
    if (!text) {
        std::cerr << "### vorqi-ctl: cannot read " << args[1] << std::endl;
        return EXIT_BAD_FILE;
    }
    // Read with the wider schema; a pipeline that needs none of its kinds still goes the Daq way.
    vorqid::v1::ExtendedPipelineConfig pipeline;
    const auto parsed = google::protobuf::util::JsonStringToMessage(*text, &pipeline);
    if (!parsed.ok()) {
        std::cerr << "### vorqi-ctl: " << args[1] << ": " << parsed.message() << std::endl;
        return EXIT_BAD_FILE;
    }
    varek::rpc::Empty empty;
    grpc::Status status;
    const auto context = client.context();
    if (extended(pipeline)) {
        const auto stub = vorqid::v1::Pipeline::NewStub(client.channel());
        status = stub->ConfigExtendedPipeline(context.get(), pipeline, &empty);
    } else {
        varek::rpc::PipelineConfig daq;
        daq.ParseFromString(pipeline.SerializeAsString());
        status = client.stub().ConfigPipeline(context.get(), daq, &empty);
    }
    if (!status.ok()) {
        return refused("config", status, context.get());
    }
    std::cout << "Pipeline of " << pipeline.streams_size() << (pipeline.streams_size() == 1 ? " stream" : " streams")
              << " configured" << std::endl;
    return 0;
}

int start(Client& client, const std::vector<std::string>& args)
{
    const auto run = args.size() >= 2 ? number(args[1]) : std::nullopt;
    const auto secs = args.size() == 3 ? number(args[2]) : std::optional<std::uint32_t>(0);
    if (args.size() < 2 || args.size() > 3 || !run || !secs) {
        return badUsage("start takes a run number and optionally seconds");
    }
    varek::rpc::RunProperties properties;
    properties.set_run_no(*run);
    properties.set_daq_secs(*secs);
    varek::rpc::RunProperties started;
    const auto context = client.context();
    const grpc::Status status = client.stub().Start(context.get(), properties, &started);
    if (!status.ok()) {
        return refused("start", status, context.get());
    }
    std::cout << "Run " << started.run_no() << " started" << std::endl;
    return 0;
}

// Prints one status as JSON or as the table, its rates against `previous`; false once standard
// output is gone (its reader ended, as `head` does), so that a follower ends with it.
bool show(const vorqid::v1::RunStatus& now, const vorqid::v1::RunStatus* previous, bool json)
{
    if (json) {
        std::cout << varek::service::RunStatusText::json(now) << '\n';
    } else {
        for (const std::string& line : varek::service::RunStatusText::table(now, previous)) {
            std::cout << line << '\n';
        }
    }
    std::cout.flush();
    return static_cast<bool>(std::cout);
}

int status(Client& client, const std::vector<std::string>& args, bool json)
{
    bool follow = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--follow") {
            follow = true;
        } else {
            return badUsage("status takes --follow (and --json)");
        }
    }
    auto context = client.context(!follow);
    vorqid::v1::RunStatusRequest request;
    request.set_follow(follow);
    auto reader = client.status().GetRunStatus(context.get(), request);
    vorqid::v1::RunStatus now;
    std::optional<vorqid::v1::RunStatus> previous;
    bool shown = true;
    while (shown && reader->Read(&now)) {
        shown = show(now, previous ? &*previous : nullptr, json);
        previous = now;
    }
    if (!shown) {
        context->TryCancel();
        (void)reader->Finish();
        return 0;
    }
    const grpc::Status status = reader->Finish();
    if (!status.ok()) {
        return refused("status", status, context.get(), previous.has_value());
    }
    if (!previous) {
        std::cerr << "### vorqi-ctl: status: vorqid sent no status" << std::endl;
        return EXIT_REFUSED;
    }
    return 0;
}

// Set by top's handler of SIGINT and SIGTERM, which may only store it.
std::atomic<bool> g_quit{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void requestQuit(int)
{
    g_quit.store(true, std::memory_order_relaxed);
}

// The terminal on standard input without line buffering and echo while top runs, so that a q
// ends it at once and leaves no trace; restored however top ends. Nothing where standard input is
// no terminal.
class KeyTerminal {
public:
    KeyTerminal()
    {
        if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &m_saved) != 0) {
            return;
        }
        termios keys = m_saved;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
    }
    ~KeyTerminal()
    {
        if (m_active) {
            (void)::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
        }
    }
    KeyTerminal(const KeyTerminal&) = delete;
    KeyTerminal& operator=(const KeyTerminal&) = delete;

    bool active() const { return m_active; }

private:
    termios m_saved{};
    bool m_active = false;
};

// Cancels top's follow call when q is typed (with `keys`, on the terminal of standard input) or
// SIGINT or SIGTERM comes; the reading thread then sees the call end. Its own thread, woken and
// joined by the destructor.
class QuitWatch {
public:
    QuitWatch(grpc::ClientContext& context, bool keys)
        : m_context(context)
        , m_keys(keys)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            m_wakeRead.reset(ends[0]);
            m_wakeWrite.reset(ends[1]);
        }
        m_thread = std::thread([this] { watch(); });
    }
    ~QuitWatch()
    {
        const char wake = 0;
        m_done.store(true);
        (void)!::write(m_wakeWrite.get(), &wake, 1);
        m_thread.join();
    }
    QuitWatch(const QuitWatch&) = delete;
    QuitWatch& operator=(const QuitWatch&) = delete;

    // Whether the user asked top to end.
    bool asked() const { return m_asked.load(); }

private:
    // The handler can only store its flag, so the wait is bounded to look at it.
    static constexpr int SIGNAL_LOOK_MS = 100;

    void watch()
    {
        ::pthread_setname_np(::pthread_self(), "ctl-keys");
        pollfd watched[] = {{m_wakeRead.get(), POLLIN, 0}, {m_keys ? STDIN_FILENO : -1, POLLIN, 0}};
        while (!m_done.load()) {
            const int ready = ::poll(watched, std::size(watched), SIGNAL_LOOK_MS);
            char key = 0;
            const bool typed = ready > 0 && watched[1].revents != 0 && ::read(STDIN_FILENO, &key, 1) == 1;
            if (ready > 0 && watched[1].revents != 0 && !typed) {
                watched[1].fd = -1;
            }
            if (g_quit.load(std::memory_order_relaxed) || key == 'q' || key == 'Q') {
                m_asked.store(true);
                m_context.TryCancel();
                return;
            }
        }
    }

    grpc::ClientContext& m_context;
    const bool m_keys;
    UniqueFd m_wakeRead;
    UniqueFd m_wakeWrite;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_asked{false};
    std::thread m_thread;
};

// One screen of top: the table from the top left corner, each line cleared to its end and what
// is below the table cleared, so that nothing flickers and nothing of a longer table stays.
std::string screen(const std::vector<std::string>& lines, bool keys)
{
    std::string text = "\x1b[H";
    for (const std::string& line : lines) {
        text += line + "\x1b[K\n";
    }
    if (keys) {
        text += "\x1b[Kq or Ctrl-C: quit\n";
    }
    return text + "\x1b[J";
}

// The status followed as status --follow does, shown in place where standard output is a
// terminal. q, Ctrl-C, SIGTERM and a reader of the output that goes all end it with 0.
int top(Client& client, const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        return badUsage("top takes no arguments");
    }
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    varek::installSignalHandler(requestQuit);
    const KeyTerminal keys;
    auto context = client.context(false);
    vorqid::v1::RunStatusRequest request;
    request.set_follow(true);
    auto reader = client.status().GetRunStatus(context.get(), request);
    const QuitWatch quit(*context, keys.active());
    vorqid::v1::RunStatus now;
    std::optional<vorqid::v1::RunStatus> previous;
    bool shown = true;
    if (terminal) {
        std::cout << "\x1b[2J";
    }
    while (shown && reader->Read(&now)) {
        const vorqid::v1::RunStatus* before = previous ? &*previous : nullptr;
        if (terminal) {
            std::cout << screen(varek::service::RunStatusText::table(now, before), keys.active()) << std::flush;
            shown = static_cast<bool>(std::cout);
        } else {
            shown = show(now, before, false);
        }
        previous = now;
    }
    if (!shown || quit.asked()) {
        context->TryCancel();
        (void)reader->Finish();
        return 0;
    }
    const grpc::Status status = reader->Finish();
    return status.ok() ? 0 : refused("top", status, context.get(), previous.has_value());
}

// Why vorqid answered an InsertUserData for `stream` with false, from the run's state now.
std::string notTaken(Client& client, std::uint32_t stream)
{
    const auto context = client.context();
    vorqid::v1::RunStatusRequest request;
    auto reader = client.status().GetRunStatus(context.get(), request);
    vorqid::v1::RunStatus now;
    const bool read = reader->Read(&now);
    (void)reader->Finish();
    if (read && now.state() == vorqid::v1::RUN_STATE_RUNNING) {
        return "stream " + std::to_string(stream) +
               " keeps no user data (it has no file destination, or its user-data file failed)";
    }
    return "no run is going on";
}

// "userdata [--stream N] [--content-id N] JSON|-": the text goes as it is, in the frame's json
// field, once it has been read as JSON; standard input's without its last line ends.
int userdata(Client& client, const std::vector<std::string>& args)
{
    std::optional<std::uint32_t> stream = 0;
    std::optional<std::uint32_t> content = 0;
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const bool option = args[i] == "--stream" || args[i] == "--content-id";
        if (option && i + 1 == args.size()) {
            return badUsage(args[i] + " needs a number");
        }
        if (option) {
            (args[i] == "--stream" ? stream : content) = number(args[i + 1]);
            ++i;
        } else {
            texts.push_back(args[i]);
        }
    }
    if (texts.size() != 1 || !stream || !content) {
        return badUsage("userdata takes one JSON text (or - for standard input), --stream N and --content-id N");
    }
    std::string text = texts[0];
    if (text == "-") {
        std::ostringstream input;
        input << std::cin.rdbuf();
        text = input.str();
        text.erase(text.find_last_not_of("\r\n") + 1);
    }
    google::protobuf::Value value;
    const auto parsed = google::protobuf::util::JsonStringToMessage(text, &value);
    if (!parsed.ok()) {
        // The parser's message goes on to quote the text on lines of its own.
        const std::string why(parsed.message());
        std::cerr << "### vorqi-ctl: userdata: not JSON: " << why.substr(0, why.find('\n')) << std::endl;
        return EXIT_USAGE;
    }
    varek::rpc::UserDataFrame frame;
    frame.set_stream_idx(*stream);
    frame.set_content_id(*content);
    frame.set_json(text);
    varek::rpc::BoolValue taken;
    const auto context = client.context();
    const grpc::Status status = client.stub().InsertUserData(context.get(), frame, &taken);
    if (!status.ok()) {
        return refused("userdata", status, context.get());
    }
    if (!taken.value()) {
        std::cerr << "### vorqi-ctl: userdata: vorqid did not take it: " << notTaken(client, *stream) << std::endl;
        return EXIT_REFUSED;
    }
    std::cout << "User data inserted into stream " << *stream << std::endl;
    return 0;
}

// What the slowest consumer of each stream has still to take, in total. A consumer whose delivery
// failed drains without delivering: what it flushed is not left.
std::uint64_t bytesLeft(const vorqid::v1::RunStatus& status)
{
    std::uint64_t left = 0;
    for (const auto& stream : status.streams()) {
        std::uint64_t slowest = 0;
        for (const auto& consumer : stream.consumers()) {
            slowest = std::max(slowest, consumer.lag());
        }
        left += slowest;
    }
    return left;
}

// Prints, on standard error, how much a stopping run still has to drain, from the status stream
// while the Stop call is waiting. Its own call; cancelled and joined by the destructor.
class DrainProgress {
public:
    explicit DrainProgress(Client& client)
        : m_context(client.context(false))
        , m_thread([this, &client] { follow(client); })
    {
    }
    ~DrainProgress()
    {
        m_context->TryCancel();
        m_thread.join();
    }
    DrainProgress(const DrainProgress&) = delete;
    DrainProgress& operator=(const DrainProgress&) = delete;

private:
    void follow(Client& client)
    {
        ::pthread_setname_np(::pthread_self(), "ctl-drain");
        vorqid::v1::RunStatusRequest request;
        request.set_follow(true);
        auto reader = client.status().GetRunStatus(m_context.get(), request);
        vorqid::v1::RunStatus status;
        bool first = true;
        while (reader->Read(&status)) {
            // The first status may predate the stop; the later ones are of the drain.
            if (!first || status.state() == vorqid::v1::RUN_STATE_DRAINING) {
                std::cerr << "draining: " << (bytesLeft(status) + MB - 1) / MB << " MB left" << std::endl;
            }
            first = false;
        }
        (void)reader->Finish();
    }

    std::unique_ptr<grpc::ClientContext> m_context;
    std::thread m_thread;
};

// "2027-01-04T10:20:41.123Z": a log line's time, in UTC to the millisecond.
std::string utcTime(double seconds)
{
    const auto whole = static_cast<std::time_t>(seconds);
    const auto millis = static_cast<int>((seconds - static_cast<double>(whole)) * 1000);
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", std::clamp(millis, 0, 999));
    return text;
}

int log(Client& client, const std::vector<std::string>& args)
{
    vorqid::v1::LogRequest request;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto last = args[i] == "-n" && i + 1 < args.size() ? number(args[i + 1]) : std::nullopt;
        if (args[i] == "-f" || args[i] == "--follow") {
            request.set_follow(true);
        } else if (last) {
            request.set_last(*last);
            ++i;
        } else {
            return badUsage("log takes -f (--follow) and -n N");
        }
    }
    // A dump is one short call; a follower's has no end of its own.
    auto context = client.context(!request.follow());
    auto reader = client.status().GetLog(context.get(), request);
    vorqid::v1::LogEntry line;
    bool answered = false;
    while (reader->Read(&line)) {
        answered = true;
        std::cout << utcTime(line.time()) << " " << line.text() << std::endl;
    }
    const grpc::Status status = reader->Finish();
    return status.ok() ? 0 : refused("log", status, context.get(), answered);
}

// The loss lines of a typed status, each stream's own before its consumers', as stop prints them.
std::vector<std::string> lossLines(const vorqid::v1::RunStatus& status)
{
    std::vector<std::string> lines;
    for (const auto& stream : status.streams()) {
        for (const auto& loss : stream.losses()) {
            lines.push_back(loss.line());
        }
        for (const auto& consumer : stream.consumers()) {
            for (const auto& loss : consumer.losses()) {
                lines.push_back(loss.line());
            }
        }
    }
    return lines;
}

// The exit status of a run's final typed status, with what went wrong on standard error.
int verdictExit(const vorqid::v1::RunStatus& final)
{
    if (final.verdict() == varek::service::VERDICT_CLEAN) {
        return 0;
    }
    for (const std::string& line : lossLines(final)) {
        std::cerr << varek::service::LOST_ARTIFACT << line << std::endl;
    }
    std::cerr << "### vorqi-ctl: run " << final.run_no() << " " << final.verdict() << ": " << final.verdict_reason()
              << std::endl;
    return final.verdict() == varek::service::VERDICT_INTERRUPTED ? EXIT_SHUTTING_DOWN : EXIT_RUN_FAILED;
}

// The exit status of a stopped run's final typed status. Its losses, each on a line, then one line
// that says what went wrong: an error first, as scripts look for that, with the losses counted
// after it.
int stopExit(const vorqid::v1::RunStatus& final)
{
    if (final.verdict() == varek::service::VERDICT_CLEAN) {
        return 0;
    }
    const std::vector<std::string> losses = lossLines(final);
    for (const std::string& line : losses) {
        std::cerr << varek::service::LOST_ARTIFACT << line << std::endl;
    }
    bool errors = false;
    for (const auto& stream : final.streams()) {
        errors = errors || !stream.error().empty();
        for (const auto& consumer : stream.consumers()) {
            errors = errors || !consumer.error().empty();
        }
    }
    const std::string lost = std::to_string(losses.size()) + (losses.size() == 1 ? " loss" : " losses");
    if (errors) {
        std::cerr << "### vorqi-ctl: the run ended with an error"
                  << (losses.empty() ? "" : " and lost data (" + lost + ")") << " (see its final status)" << std::endl;
    } else if (!losses.empty()) {
        std::cerr << "### vorqi-ctl: the run lost data (" << lost << "; see its final status)" << std::endl;
    } else {
        std::cerr << "### vorqi-ctl: run " << final.run_no() << " " << final.verdict() << ": " << final.verdict_reason()
                  << std::endl;
    }
    return final.verdict() == varek::service::VERDICT_INTERRUPTED ? EXIT_SHUTTING_DOWN : EXIT_RUN_FAILED;
}

// Stops the run and waits as long as its drain takes: no deadline, as the final status must not
// be lost to a timeout (Ctrl-C still ends the wait). The exit status is the run's verdict, read
// from the typed status that Stop leaves behind; --json prints the Daq status that Stop answers.
int stop(Client& client, bool json)
{
    varek::rpc::Empty empty;
    varek::rpc::DaqStatus final;
    grpc::Status status;
    {
        DrainProgress progress(client);
        status = client.stub().Stop(client.context(false).get(), empty, &final);
    }
    if (!status.ok()) {
        return refused("stop", status);
    }
    if (json) {
        printDaqJson(final);
    }
    const auto context = client.context();
    auto reader = client.status().GetRunStatus(context.get(), vorqid::v1::RunStatusRequest());
    vorqid::v1::RunStatus ended;
    const bool read = reader->Read(&ended);
    const grpc::Status finished = reader->Finish();
    if (!read) {
        return refused("stop",
                       finished.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN, "vorqid sent no status") : finished,
                       context.get(), true);
    }
    // Another client may have started the next run before this one looked.
    if (ended.verdict().empty()) {
        std::cerr << "### vorqi-ctl: stop: run " << ended.run_no() << " began before the stopped run's verdict was read"
                  << std::endl;
        return EXIT_REFUSED;
    }
    if (!json) {
        for (const std::string& line : varek::service::RunStatusText::table(ended)) {
            std::cout << line << std::endl;
        }
    }
    return stopExit(ended);
}

// Follows the typed status until it carries the run's verdict: a run over already gives it at
// once. With `args[1]` seconds, gives up after them, leaving the run going.
int wait(Client& client, const std::vector<std::string>& args, bool json)
{
    const auto seconds = args.size() == 2 ? number(args[1]) : std::optional<std::uint32_t>(0);
    if (args.size() > 2 || !seconds) {
        return badUsage("wait takes at most a number of seconds");
    }
    auto context = client.context(false);
    if (*seconds != 0) {
        context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(*seconds));
    }
    vorqid::v1::RunStatusRequest request;
    request.set_follow(true);
    auto reader = client.status().GetRunStatus(context.get(), request);
    vorqid::v1::RunStatus now;
    bool answered = false;
    bool ended = false;
    while (!ended && reader->Read(&now)) {
        answered = true;
        ended = !now.verdict().empty() || now.state() == vorqid::v1::RUN_STATE_NONE;
    }
    if (ended) {
        context->TryCancel();
    }
    const grpc::Status status = reader->Finish();
    if (!ended && status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        std::cerr << "### vorqi-ctl: wait: the run did not end within " << *seconds << " s" << std::endl;
        return EXIT_TIMED_OUT;
    }
    if (!ended) {
        return refused("wait", status.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN, "vorqid sent no verdict") : status,
                       context.get(), answered);
    }
    if (now.state() == vorqid::v1::RUN_STATE_NONE) {
        std::cerr << "### vorqi-ctl: wait: no run since vorqid started" << std::endl;
        return EXIT_REFUSED;
    }
    if (json) {
        std::cout << varek::service::RunStatusText::json(now) << std::endl;
    } else {
        for (const std::string& line : varek::service::RunStatusText::table(now)) {
            std::cout << line << std::endl;
        }
    }
    return verdictExit(now);
}

int version(Client& client)
{
    varek::rpc::Empty empty;
    varek::rpc::Version version;
    const auto context = client.context();
    const grpc::Status status = client.stub().GetVersion(context.get(), empty, &version);
    if (!status.ok()) {
        return refused("version", status, context.get());
    }
    std::cout << version.product() << " version " << version.majr() << "." << version.minr() << "." << version.patch()
              << std::endl;
    return 0;
}

// The options may come before or after the command word; every other word is the command's.
std::optional<int> parse(const std::vector<std::string>& args, Options& options)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "-h" || word == "--help") {
            return usage(std::cout, 0);
        }
        if (word == "--json") {
            options.json = true;
            continue;
        }
        std::string* target = word == "--address"      ? &options.address
                              : word == "--token-file" ? &options.tokenFile
                              : word == "--tls-ca"     ? &options.caFile
                                                       : nullptr;
        if (target == nullptr) {
            options.command.push_back(word);
            continue;
        }
        if (i + 1 == args.size()) {
            return badUsage(word + " needs a value");
        }
        *target = args[++i];
    }
    if (options.command.empty()) {
        return badUsage("no command");
    }
    const auto address = varek::service::parseAddress(options.address);
    if (!address.ok()) {
        return badUsage("--address: " + address.status().message());
    }
    g_reach = {*address, !options.caFile.empty()};
    return std::nullopt;
}

// "verify MANIFEST [--root DIR]", in either order.
int verify(const std::vector<std::string>& command)
{
    std::string root;
    std::vector<std::string> manifests;
    for (std::size_t i = 1; i < command.size(); ++i) {
        if (command[i] != "--root") {
            manifests.push_back(command[i]);
        } else if (i + 1 == command.size() || !root.empty()) {
            return badUsage("verify takes one --root DIR");
        } else {
            root = command[++i];
        }
    }
    if (manifests.size() != 1) {
        return badUsage("verify takes one manifest");
    }
    return varek::service::verifyManifest(manifests[0], std::cout, root);
}

std::shared_ptr<grpc::ChannelCredentials> channelCredentials(const Options& options)
{
    if (options.caFile.empty()) {
        return grpc::InsecureChannelCredentials();
    }
    const auto roots = varek::service::readFile(options.caFile);
    if (!roots) {
        return nullptr;
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = *roots;
    return grpc::SslCredentials(ssl);
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (auto status = parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), options)) {
        return *status;
    }
    // A recording is checked where it lies, also on a machine without the service.
    if (options.command[0] == "verify") {
        return verify(options.command);
    }
    const auto token = varek::service::loadToken(options.tokenFile);
    if (!token.ok()) {
        std::cerr << "### vorqi-ctl: " << token.status().message() << std::endl;
        return EXIT_USAGE;
    }
    const auto credentials = channelCredentials(options);
    if (!credentials) {
        std::cerr << "### vorqi-ctl: cannot read " << options.caFile << std::endl;
        return EXIT_USAGE;
    }
    // A token must not travel in the clear beyond this host.
    if (!token->empty() && options.caFile.empty() && !g_reach.address.isUnix && !varek::service::isLoopback(options.address)) {
        std::cerr << "### vorqi-ctl: a token is sent to " << options.address << " only with --tls-ca" << std::endl;
        return EXIT_USAGE;
    }
    Client client(grpc::CreateChannel(options.address, credentials), *token);
    const std::vector<std::string>& command = options.command;
    const std::string& name = command[0];
    if (name == "config") {
        return config(client, command);
    }
    if (name == "start") {
        return start(client, command);
    }
    if (name == "status") {
        return status(client, command, options.json);
    }
    if (name == "wait") {
        return wait(client, command, options.json);
    }
    if (name == "log") {
        return log(client, command);
    }
    if (name == "top") {
        return top(client, command);
    }
    if (name == "userdata") {
        return userdata(client, command);
    }
    if ((name == "stop" || name == "version") && command.size() == 1) {
        return name == "stop" ? stop(client, options.json) : version(client);
    }
    return badUsage("unknown command \"" + name + "\"");
}
