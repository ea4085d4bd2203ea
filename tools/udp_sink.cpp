// vorqi-udp-sink: receives a UDP stream of consecutive little-endian 64-bit counter words and
// tells whether it arrived complete, in order and unchanged. It reads coalesced trains (UDP_GRO)
// in batches, so that a fast sender is measured against the kernel rather than against the sink;
// each train is still checked datagram by datagram.

#include "tools/HostPort.h"
#include "net/SignalHandler.h"
#include "net/Status.h"
#include "tools/StreamCheck.h"
#include "tools/ToolArgs.h"
#include "net/UniqueFd.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using varek::tools::HostPort;
using varek::tools::StreamCheck;
using varek::tools::ToolArgs;

// Messages taken by one recvmmsg() call. With a slot of 65536 bytes for each, the receiver holds 4
// MiB of buffers.
constexpr std::size_t BATCH = 64;
// Room for the largest train the kernel coalesces (an IPv4 packet's payload).
constexpr std::size_t SLOT_BYTES = 65536;
// The longest wait for data before the stop request and the time limits are looked at again.
constexpr int POLL_MS = 50;

// Receives the UDP_GRO control message: the size of the datagrams a train is made of.
struct alignas(cmsghdr) ControlSlot {
    // CMSG_SPACE counts the control header and its padding as well as the int. The struct is
    // aligned because the header is read in place through cmsghdr pointers.
    std::byte bytes[CMSG_SPACE(sizeof(int))];
};

// The optional fields tell "not given" from 0. An expectation of 0 bytes is met at once and passes
// if nothing was read, while a maxSize of 0 means no limit.
struct Settings {
    std::string listen;
    std::uint64_t maxSize = 0;
    std::optional<std::uint64_t> expect;
    std::optional<double> idle;
    std::optional<double> timeout;
    std::uint64_t offset = 0;
    std::uint64_t rcvbuf = 256ULL << 20;
    bool summary = false;
    bool gro = true;
};

// The defaults in this text are typed by hand and must follow Settings: 268435456 is the 256 << 20
// of rcvbuf.
void usage(std::ostream& out)
{
    out << "Usage: vorqi-udp-sink [options] [<host>:]<port>\n"
           "Receives a UDP stream made of consecutive little-endian 64-bit counter words\n"
           "(as vorqi-udp-source sends it) and checks that it arrives complete, in order\n"
           "and unchanged, however it was cut into datagrams. Port 0 picks a free port.\n"
           "The host defaults to 127.0.0.1; use 0.0.0.0 for every interface.\n"
           "\n"
           "  -m, --max-size <bytes>  count datagrams larger than this as faults\n"
           "  -e, --expect <bytes>    the run passes only with exactly this many bytes;\n"
           "                          the sink ends as soon as it has them\n"
           "  -i, --idle <secs>       end after this long without a datagram\n"
           "  -t, --timeout <secs>    end after this long in any case\n"
           "  -o, --offset <bytes>    stream position of the first expected byte (default 0)\n"
           "  -r, --rcvbuf <bytes>    socket receive buffer to ask for (default 268435456)\n"
           "  -S, --summary           also print one line \"summary key=value ...\" for scripts\n"
           "  -G, --no-gro            read datagram batches (recvmmsg) instead of coalesced\n"
           "                          trains (UDP_GRO); the sink does so by itself where the\n"
           "                          system refuses UDP_GRO\n"
           "  -h, --help              show this text\n"
           "  -V, --version           show the version\n"
           "\n"
           "It first prints \"listening on <address>:<port>\", then how it reads, and at the\n"
           "end the totals and \"verdict: PASS\" or \"verdict: FAIL\". Without -e a run passes\n"
           "when some data arrived and nothing was missing, out of order, corrupt or oversized.\n"
           "A coalesced train counts as the datagrams it carries. Ctrl-C ends the run once\n"
           "the datagrams that had arrived are read.\n"
           "Exit status: 0 PASS, 1 FAIL, 2 bad command line or socket error.\n";
}

int badUsage(const std::string& message)
{
    return ToolArgs::badUsage("vorqi-udp-sink", message);
}

// Fills the settings and returns nothing when the program should go on. A returned number is the
// exit status to end with: 0 after the help or version text, 2 for a bad command line.
std::optional<int> parse(int argc, char** argv, Settings& settings)
{
    static const option longOptions[] = {
        {"max-size", required_argument, nullptr, 'm'}, {"expect", required_argument, nullptr, 'e'},
        {"idle", required_argument, nullptr, 'i'},     {"timeout", required_argument, nullptr, 't'},
        {"offset", required_argument, nullptr, 'o'},   {"rcvbuf", required_argument, nullptr, 'r'},
        {"summary", no_argument, nullptr, 'S'},        {"no-gro", no_argument, nullptr, 'G'},
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'},           {nullptr, 0, nullptr, 0},
    };
    int opt = 0;
    // Keeps getopt from printing its own message, so that a bad option is reported once and in the
    // tools' common form.
    opterr = 0;
    while ((opt = getopt_long(argc, argv, "m:e:i:t:o:r:SGhV", longOptions, nullptr)) != -1) {
        // optarg is null for options that take no value.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (opt) {
        case 'm':
        case 'e':
        case 'o':
        case 'r': {
            // These four options share one reader and one complaint; the letter then picks the
            // field to set.
            const auto number = ToolArgs::parseUnsigned(value);
            if (!number) {
                return badUsage(ToolArgs::badValue(static_cast<char>(opt), "a whole number", value));
            }
            if (opt == 'm') {
                settings.maxSize = *number;
            } else if (opt == 'e') {
                settings.expect = *number;
            } else if (opt == 'o') {
                settings.offset = *number;
            } else {
                settings.rcvbuf = *number;
            }
            break;
        }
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
        case 'G':
            settings.gro = false;
            break;
        case 'h':
            usage(std::cout);
            return 0;
        case 'V':
            std::cout << ToolArgs::versionLine("vorqi-udp-sink") << std::endl;
            return 0;
        default:
            return badUsage(ToolArgs::refusedOption(argv));
        }
    }
    // getopt_long() moves the plain arguments behind the options, so the address may stand before
    // or after them, and what is left from optind on must be exactly that one.
    if (argc - optind != 1) {
        return badUsage("expected exactly one [<host>:]<port> to listen on");
    }
    settings.listen = argv[optind];
    return std::nullopt;
}

// Asks for a large receive buffer so that bursts are not lost in the kernel; the forced form
// works for privileged users and passes the system limit.
void growReceiveBuffer(int fd, std::uint64_t bytes)
{
    // The kernel doubles the size it is given, so half of the int range is the most that can be
    // asked for: a request of 4294967296 becomes 1073741823.
    const int wanted = static_cast<int>(std::min<std::uint64_t>(bytes, INT32_MAX / 2));
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
        // This result is not checked, since a smaller buffer does not prevent the run; it just
        // leaves less room for bursts.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    }
}

// Asks the kernel to hand over coalesced trains.
varek::Status enableGro(int fd)
{
    const int on = 1;
    // A refusal is not fatal. The status carries the reason, which main() prints before it falls
    // back to plain batches.
    if (setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) != 0) {
        return varek::errnoStatus(errno, "refused");
    }
    return {};
}

// The size of the datagrams a received train is made of, from its UDP_GRO control message; 0 when
// the message holds a single datagram.
std::size_t segmentSize(msghdr& header)
{
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr; control = CMSG_NXTHDR(&header, control)) {
        if (control->cmsg_level == IPPROTO_UDP && control->cmsg_type == UDP_GRO) {
            int size = 0;
            // Copied bytewise because the control data is not guaranteed to be aligned for an int.
            std::memcpy(&size, CMSG_DATA(control), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

// Reads the socket in batches and passes what arrives to the StreamCheck. The settings are held by
// reference and the descriptor is not owned, so both must outlive the receiver. The vectors point
// into m_storage, so that buffer must not be resized, and a copied receiver would still read into
// the buffer of the original.
class Receiver {
public:
    Receiver(const Settings& settings, int fd, bool gro)
        : m_settings(settings)
        , m_fd(fd)
        , m_gro(gro)
        , m_check(settings.offset, settings.maxSize)
        , m_storage(BATCH * SLOT_BYTES)
        , m_vectors(BATCH)
        , m_controls(BATCH)
        , m_messages(BATCH)
    {
        // Gives each message its own slot: slot 2 starts at byte 131072. The slots stay the same
        // for the whole run and are reused by each batch.
        for (std::size_t i = 0; i < BATCH; ++i) {
            m_vectors[i] = iovec{m_storage.data() + i * SLOT_BYTES, SLOT_BYTES};
        }
    }

    // Receives until a stop rule fires; false on a socket error.
    bool run()
    {
        const auto start = Clock::now();
        // The idle time counts from the start until the first data, so a sender that does not
        // begin ends the run as well.
        auto lastData = start;
        while (!varek::stopRequested() && !expectationMet()) {
            const auto now = Clock::now();
            // Both limits are tested before the wait, so a limit of 0 ends the loop on its first
            // pass, before anything is read.
            if (m_settings.timeout && seconds(now - start) >= *m_settings.timeout) {
                break;
            }
            if (m_settings.idle && seconds(now - lastData) >= *m_settings.idle) {
                break;
            }
            pollfd ready{m_fd, POLLIN, 0};
            const int rc = poll(&ready, 1, POLL_MS);
            if (rc < 0 && errno != EINTR) {
                std::cerr << "vorqi-udp-sink: poll: " << std::strerror(errno) << std::endl;
                return false;
            }
            // Nothing arrived, or a signal broke off the wait. Going round again lets the loop
            // condition see a stop request.
            if (rc <= 0) {
                continue;
            }
            if (!drain()) {
                return false;
            }
            lastData = Clock::now();
        }
        // A stop takes what had already arrived: a caller that stops the sink once its sender has
        // ended must not lose the datagrams still queued in the socket.
        if (varek::stopRequested()) {
            return drain();
        }
        return true;
    }

    const StreamCheck& check() const { return m_check; }
    // The time from the first batch to the last, without the wait before the stream or the idle
    // time after it. A run with a single batch gives 0, and the rate is then shown as 0.
    double activeSeconds() const { return m_first ? seconds(m_last - *m_first) : 0.0; }
    bool gro() const { return m_gro; }
    // Messages that carried more than one datagram.
    std::uint64_t trains() const { return m_trains; }

private:
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    // Tested between batches, so the total can pass the expected one: with 1000 expected and 1200
    // received in one batch the run ends here, but passed() asks for equality and fails it.
    bool expectationMet() const { return m_settings.expect && m_check.totals().bytes >= *m_settings.expect; }

    // Reads batch after batch until the socket has no more or the expected bytes are there.
    // Returns false on a socket error; an empty queue is a normal end.
    bool drain()
    {
        while (!expectationMet()) {
            for (std::size_t i = 0; i < BATCH; ++i) {
                // The kernel writes the received lengths back into these headers. Without a reset,
                // msg_controllen would keep the value of the last batch, and the next UDP_GRO
                // message might not fit.
                m_messages[i] = mmsghdr{};
                msghdr& header = m_messages[i].msg_hdr;
                header.msg_iov = &m_vectors[i];
                header.msg_iovlen = 1;
                if (m_gro) {
                    header.msg_control = m_controls[i].bytes;
                    header.msg_controllen = sizeof m_controls[i].bytes;
                }
            }
            // Does not wait for a full batch: it takes up to 64 messages that are already queued,
            // and fails with EAGAIN when there are none.
            const int got = recvmmsg(m_fd, m_messages.data(), BATCH, MSG_DONTWAIT, nullptr);
            if (got < 0) {
                // An interrupted call also counts as done for now, and the caller decides whether
                // to go on.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    return true;
                }
                std::cerr << "vorqi-udp-sink: receive: " << std::strerror(errno) << std::endl;
                return false;
            }
            // One time stamp serves the whole batch, so the clock is not read for each datagram.
            const auto now = Clock::now();
            if (!m_first) {
                m_first = now;
            }
            m_last = now;
            for (int i = 0; i < got; ++i) {
                auto& message = m_messages[static_cast<std::size_t>(i)];
                const std::span data(static_cast<const std::byte*>(message.msg_hdr.msg_iov->iov_base), message.msg_len);
                // Without UDP_GRO no control buffer was supplied, so there is no segment size to
                // look for and the message is one datagram.
                const std::size_t segment = m_gro ? segmentSize(message.msg_hdr) : 0;
                // A message of 2500 bytes with segment 1000 counts as one train, although it is
                // checked as three datagrams. A message no longer than its segment is a single
                // datagram and not a train.
                if (segment != 0 && data.size() > segment) {
                    ++m_trains;
                }
                m_check.feedTrain(data, segment);
            }
        }
        return true;
    }

    const Settings& m_settings;
    int m_fd;
    bool m_gro;
    StreamCheck m_check;
    std::vector<std::byte> m_storage;
    std::vector<iovec> m_vectors;
    std::vector<ControlSlot> m_controls;
    std::vector<mmsghdr> m_messages;
    // Empty until the first batch arrives; m_last has a meaning only once this is set.
    std::optional<Clock::time_point> m_first;
    Clock::time_point m_last;
    std::uint64_t m_trains = 0;
};

// Prints the totals, then the optional lines, and the verdict last. The verdict comes from the
// same passed() call that decides the exit status in main().
void report(const Settings& settings, const Receiver& receiver)
{
    const auto& t = receiver.check().totals();
    const bool haveExpected = settings.expect.has_value();
    const std::uint64_t expected = settings.expect.value_or(0);
    const double secs = receiver.activeSeconds();
    char line[512];
    std::snprintf(line, sizeof line,
                  "received %llu datagrams, %llu bytes (%.1f MB/s); missing %llu bytes in %llu gaps; "
                  "%llu out of order; %llu corrupt; %llu oversize; %llu empty",
                  static_cast<unsigned long long>(t.datagrams), static_cast<unsigned long long>(t.bytes),
                  secs > 0 ? static_cast<double>(t.bytes) / secs / 1e6 : 0.0,
                  static_cast<unsigned long long>(t.missing), static_cast<unsigned long long>(t.gaps),
                  static_cast<unsigned long long>(t.reordered), static_cast<unsigned long long>(t.corrupt),
                  static_cast<unsigned long long>(t.oversize), static_cast<unsigned long long>(t.empty));
    std::cout << line << std::endl;
    // A differing byte count gets its own line because it can fail a run that shows no other
    // fault, for example when the tail of the stream is missing and no later datagram reveals a
    // gap.
    if (haveExpected && t.bytes != expected) {
        std::cout << "expected " << expected << " bytes, got " << t.bytes << std::endl;
    }
    if (settings.summary) {
        // The way of reading and the train count are added here because StreamCheck sees only
        // single datagrams.
        std::cout << receiver.check().summary(haveExpected, expected, secs)
                  << " gro=" << (receiver.gro() ? "on" : "off") << " trains=" << receiver.trains() << std::endl;
    }
    std::cout << "verdict: " << (receiver.check().passed(haveExpected, expected) ? "PASS" : "FAIL") << std::endl;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (const auto status = parse(argc, argv, settings)) {
        return *status;
    }
    std::string error;
    const auto local = HostPort::parse(settings.listen, "127.0.0.1", error);
    if (!local) {
        return badUsage(error);
    }
    // Installed before the socket exists, so that a stop requested during the setup is seen by the
    // loop in run().
    varek::installStopHandler();

    const UniqueFd socketFd(socket(AF_INET, SOCK_DGRAM, 0));
    if (!socketFd.valid()) {
        std::cerr << "vorqi-udp-sink: socket: " << std::strerror(errno) << std::endl;
        return 2;
    }
    growReceiveBuffer(socketFd.get(), settings.rcvbuf);
    // Before binding, so that no datagram arrives ahead of the choice of how to read.
    const varek::Status groAsked = settings.gro ? enableGro(socketFd.get()) : varek::Status();
    // True only if UDP_GRO was both asked for and granted. When it was not asked for, the status
    // is a default one and says nothing about the socket.
    const bool gro = settings.gro && groAsked.ok();
    const sockaddr_in& address = local->address();
    if (bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::cerr << "vorqi-udp-sink: bind to " << local->text() << ": " << std::strerror(errno) << std::endl;
        return 2;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // With port 0 the system picks the port, so the bound address is read back and printed instead
    // of the requested one.
    getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
    // std::endl flushes the line, so a script reading through a pipe learns the port before the
    // run starts.
    std::cout << "listening on " << host << ":" << ntohs(bound.sin_port) << std::endl;
    if (gro) {
        std::cout << "reading coalesced trains (UDP_GRO)" << std::endl;
    } else {
        std::cout << "reading datagram batches (recvmmsg): UDP_GRO "
                  << (settings.gro ? groAsked.message() : std::string("not asked for")) << std::endl;
    }

    Receiver receiver(settings, socketFd.get(), gro);
    const bool ok = receiver.run();
    // The totals are reported after a socket error too, but the exit status is then 2, whatever
    // the verdict says.
    report(settings, receiver);
    if (!ok) {
        return 2;
    }
    return receiver.check().passed(settings.expect.has_value(), settings.expect.value_or(0)) ? 0 : 1;
}
