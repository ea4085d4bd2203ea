// vorqi-zmq-sink: one worker of a ZeroMQ PUSH consumer (or, with -b, one viewer of a PUB
// consumer, which gets every chunk). It connects a PULL socket to the
// consumer's endpoint, takes the two-part messages (a ZmqChunkHeader, then the chunk) and checks
// every chunk against the counter stream (the UDP source's and the emulated card's) at the stream
// offset its header gives. A worker gets only its share of the chunks, so it cannot tell a gap
// from a chunk that went to another worker: whoever runs the workers adds up their bytes. What one
// worker can tell is a malformed message, a chunk that differs from the stream, a chunk that does
// not come after the one before it, and chunks of more than one run or stream.

#include "tools/CounterPattern.h"
#include "net/SignalHandler.h"
#include "tools/ToolArgs.h"
#include "consumers/ZmqChunkHeader.h"
#include "consumers/ZmqContext.h"

#include <getopt.h>

#include <zmq.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using varek::ZmqChunkHeader;
using varek::tools::CounterPattern;
using varek::tools::ToolArgs;

constexpr int POLL_MS = 50;
// Chunks queued in the worker before the consumer's socket sees it as busy: a few, so that a
// worker that falls behind holds the stream back rather than a gigabyte of copies.
constexpr int RECEIVE_QUEUE = 16;
constexpr const char* MONITOR = "inproc://vorqi-zmq-sink-monitor";

struct Settings {
    std::string endpoint;
    std::optional<double> idle;
    std::optional<double> timeout;
    bool summary = false;
    // A viewer of a publishing consumer (SUB, every chunk) rather than a worker (PULL, its share).
    bool subscribe = false;
    // CURVE: this worker's secret key and vorqid's public key, both Z85; none without CURVE.
    std::string secretKey;
    std::string serverKey;
};

struct Totals {
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
    std::uint64_t corrupt = 0;
    std::uint64_t malformed = 0;
    std::uint64_t reordered = 0;
    std::uint64_t foreign = 0;
    std::uint64_t next = 0;
    std::optional<ZmqChunkHeader> first;

    bool passed() const { return chunks > 0 && corrupt == 0 && malformed == 0 && reordered == 0 && foreign == 0; }
};

void usage(std::ostream& out)
{
    out << "Usage: vorqi-zmq-sink [options] tcp://<host>:<port>\n"
           "Connects a PULL socket to a ZeroMQ PUSH consumer of vorqid, takes its chunks (a 24-byte\n"
           "header, then the chunk) and checks each against the counter stream at the chunk's\n"
           "stream offset. Several workers may connect to one consumer; each gets its share.\n"
           "\n"
           "  -i, --idle <secs>       end after this long without a chunk (counted from the\n"
           "                          connection on)\n"
           "  -t, --timeout <secs>    end after this long in any case\n"
           "  -S, --summary           also print one line \"summary key=value ...\" for scripts\n"
           "  -b, --subscribe         be a viewer of a ZeroMQ PUB consumer instead: connect a SUB\n"
           "                          socket, subscribed to every chunk\n"
           "  -k, --key <file>        connect with CURVE: this worker's secret key (Z85, one\n"
           "                          line; its public key is derived from it), with -s\n"
           "  -s, --server-key <file> vorqid's public key (Z85, its server.pub), with -k\n"
           "  -h, --help              show this text\n"
           "  -V, --version           show the version\n"
           "\n"
           "It first prints \"connected to <endpoint>\" once the consumer has taken the\n"
           "connection, and at the end the totals and \"verdict: PASS\" or \"verdict: FAIL\". A run\n"
           "passes when some chunks came and none was malformed, different from the counter\n"
           "stream, behind the one before it, or of another run or stream than the first one.\n"
           "Ctrl-C ends the run.\n"
           "Exit status: 0 PASS, 1 FAIL, 2 bad command line or socket error.\n";
}

int badUsage(const std::string& message)
{
    return ToolArgs::badUsage("vorqi-zmq-sink", message);
}

// The Z85 text of a key file, checked; none when the file holds no key.
std::optional<std::string> readKey(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text) || varek::ZmqContext::decodeKey(text).empty()) {
        return std::nullopt;
    }
    return text.substr(text.find_first_not_of(" \t"), varek::ZmqContext::Z85_KEY_BYTES);
}

// Sets CURVE's keys on the socket, when the worker has them.
void useCurve(const Settings& settings, zmq::socket_t& socket)
{
    if (settings.secretKey.empty()) {
        return;
    }
    char publicKey[varek::ZmqContext::Z85_KEY_BYTES + 1] = {};
    if (::zmq_curve_public(publicKey, settings.secretKey.c_str()) != 0) {
        throw zmq::error_t();
    }
    socket.set(zmq::sockopt::curve_serverkey, settings.serverKey);
    socket.set(zmq::sockopt::curve_publickey, std::string(publicKey));
    socket.set(zmq::sockopt::curve_secretkey, settings.secretKey);
}

std::optional<int> parse(int argc, char** argv, Settings& settings)
{
    static const option longOptions[] = {
        {"idle", required_argument, nullptr, 'i'},
        {"timeout", required_argument, nullptr, 't'},
        {"summary", no_argument, nullptr, 'S'},
        {"subscribe", no_argument, nullptr, 'b'},
        {"key", required_argument, nullptr, 'k'},
        {"server-key", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int opt = 0;
    opterr = 0;
    while ((opt = getopt_long(argc, argv, "i:t:Sbhk:s:V", longOptions, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (opt) {
        case 'i':
        case 't': {
            const auto seconds = ToolArgs::parseNonNegative(value);
            if (!seconds) {
                return badUsage(ToolArgs::badValue(static_cast<char>(opt), "a number of seconds", value));
            }
            (opt == 'i' ? settings.idle : settings.timeout) = *seconds;
            break;
        }
        case 'S':
            settings.summary = true;
            break;
        case 'b':
            settings.subscribe = true;
            break;
        case 'k':
        case 's': {
            const std::optional<std::string> key = readKey(value);
            if (!key) {
                return badUsage(ToolArgs::badValue(static_cast<char>(opt), "a file holding a Z85 key", value));
            }
            (opt == 'k' ? settings.secretKey : settings.serverKey) = *key;
            break;
        }
        case 'h':
            usage(std::cout);
            return 0;
        case 'V':
            std::cout << ToolArgs::versionLine("vorqi-zmq-sink") << std::endl;
            return 0;
        default:
            return badUsage(ToolArgs::refusedOption(argv));
        }
    }
    if (settings.secretKey.empty() != settings.serverKey.empty()) {
        return badUsage("-k and -s go together");
    }
    if (argc - optind != 1) {
        return badUsage("expected exactly one tcp://<host>:<port> to connect to");
    }
    settings.endpoint = argv[optind];
    return std::nullopt;
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Notes the end of the connection handshake, after which the PUSH socket counts this worker in.
class HandshakeMonitor : public zmq::monitor_t {
public:
    void on_event_handshake_succeeded(const zmq_event_t&, const char*) override { m_done = true; }
    bool done() const { return m_done; }

private:
    bool m_done = false;
};

class Worker {
public:
    Worker(const Settings& settings, zmq::socket_t& socket)
        : m_settings(settings)
        , m_socket(socket)
    {
    }

    // Receives until a stop rule fires.
    void run(Clock::time_point start)
    {
        auto lastChunk = Clock::now();
        while (!varek::stopRequested()) {
            const auto now = Clock::now();
            if (m_settings.timeout && seconds(now - start) >= *m_settings.timeout) {
                return;
            }
            if (m_settings.idle && seconds(now - lastChunk) >= *m_settings.idle) {
                return;
            }
            if (receive()) {
                lastChunk = Clock::now();
                if (!m_firstAt) {
                    m_firstAt = lastChunk;
                }
                m_lastAt = lastChunk;
            }
        }
    }

    const Totals& totals() const { return m_totals; }
    double activeSeconds() const { return m_firstAt ? seconds(m_lastAt - *m_firstAt) : 0.0; }

private:
    // Takes one message, waiting at most the socket's receive timeout; whether one came.
    bool receive()
    {
        zmq::message_t head;
        try {
            if (!m_socket.recv(head, zmq::recv_flags::none)) {
                return false;
            }
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) {
                throw;
            }
            return false;
        }
        const auto header = ZmqChunkHeader::decode({static_cast<const std::byte*>(head.data()), head.size()});
        if (!header || !head.more()) {
            ++m_totals.malformed;
            discardRest(head);
            return true;
        }
        // The rest of a message is there once its first part is: it comes whole or not at all.
        zmq::message_t chunk;
        (void)m_socket.recv(chunk, zmq::recv_flags::none);
        if (chunk.more() || chunk.size() != header->length) {
            ++m_totals.malformed;
            discardRest(chunk);
            return true;
        }
        check(*header, {static_cast<const std::byte*>(chunk.data()), chunk.size()});
        return true;
    }

    void check(const ZmqChunkHeader& header, std::span<const std::byte> chunk)
    {
        if (!m_totals.first) {
            m_totals.first = header;
        } else if (header.run != m_totals.first->run || header.stream != m_totals.first->stream) {
            ++m_totals.foreign;
        }
        if (header.offset < m_totals.next) {
            ++m_totals.reordered;
        }
        if (!CounterPattern::matches(header.offset, chunk)) {
            ++m_totals.corrupt;
        }
        ++m_totals.chunks;
        m_totals.bytes += chunk.size();
        m_totals.next = header.offset + chunk.size();
    }

    void discardRest(const zmq::message_t& part)
    {
        bool more = part.more();
        while (more) {
            zmq::message_t rest;
            (void)m_socket.recv(rest, zmq::recv_flags::none);
            more = rest.more();
        }
    }

    const Settings& m_settings;
    zmq::socket_t& m_socket;
    Totals m_totals;
    std::optional<Clock::time_point> m_firstAt;
    Clock::time_point m_lastAt;
};

void report(const Settings& settings, const Worker& worker)
{
    const Totals& t = worker.totals();
    const double secs = worker.activeSeconds();
    const double rate = secs > 0 ? static_cast<double>(t.bytes) / secs / 1e6 : 0.0;
    char line[512];
    std::snprintf(line, sizeof line,
                  "received %llu chunks, %llu bytes (%.1f MB/s); %llu corrupt; %llu malformed; %llu out of order; "
                  "%llu of another run or stream",
                  static_cast<unsigned long long>(t.chunks), static_cast<unsigned long long>(t.bytes), rate,
                  static_cast<unsigned long long>(t.corrupt), static_cast<unsigned long long>(t.malformed),
                  static_cast<unsigned long long>(t.reordered), static_cast<unsigned long long>(t.foreign));
    std::cout << line << std::endl;
    if (settings.summary) {
        std::snprintf(line, sizeof line,
                      "summary chunks=%llu bytes=%llu corrupt=%llu malformed=%llu reordered=%llu foreign=%llu "
                      "run=%u stream=%u seconds=%.3f rate=%.1f verdict=%s",
                      static_cast<unsigned long long>(t.chunks), static_cast<unsigned long long>(t.bytes),
                      static_cast<unsigned long long>(t.corrupt), static_cast<unsigned long long>(t.malformed),
                      static_cast<unsigned long long>(t.reordered), static_cast<unsigned long long>(t.foreign),
                      t.first ? t.first->run : 0U, t.first ? t.first->stream : 0U, secs, rate,
                      t.passed() ? "PASS" : "FAIL");
        std::cout << line << std::endl;
    }
    std::cout << "verdict: " << (t.passed() ? "PASS" : "FAIL") << std::endl;
}

// Waits until the consumer has taken the connection; false when a stop rule fired first.
bool awaitHandshake(const Settings& settings, HandshakeMonitor& monitor, Clock::time_point start)
{
    while (!monitor.done()) {
        if (varek::stopRequested() || (settings.timeout && seconds(Clock::now() - start) >= *settings.timeout)) {
            return false;
        }
        monitor.check_event(POLL_MS);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (const auto status = parse(argc, argv, settings)) {
        return *status;
    }
    // Before ZeroMQ starts its threads.
    varek::installStopHandler();
    const auto start = Clock::now();
    try {
        zmq::context_t context(1);
        zmq::socket_t socket(context, settings.subscribe ? zmq::socket_type::sub : zmq::socket_type::pull);
        if (settings.subscribe) {
            socket.set(zmq::sockopt::subscribe, "");
        }
        socket.set(zmq::sockopt::rcvhwm, RECEIVE_QUEUE);
        socket.set(zmq::sockopt::rcvtimeo, POLL_MS);
        socket.set(zmq::sockopt::linger, 0);
        useCurve(settings, socket);
        HandshakeMonitor monitor;
        monitor.init(socket, MONITOR, ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
        socket.connect(settings.endpoint);
        Worker worker(settings, socket);
        if (awaitHandshake(settings, monitor, start)) {
            std::cout << "connected to " << settings.endpoint << std::endl;
            worker.run(start);
        }
        report(settings, worker);
        return worker.totals().passed() ? 0 : 1;
    } catch (const zmq::error_t& e) {
        std::cerr << "vorqi-zmq-sink: " << settings.endpoint.substr(0, 64) << ": " << e.what() << std::endl;
        return 2;
    }
}
