// vorqi-udp-source: sends a verifiable UDP stream (consecutive little-endian 64-bit counter
// words) at a chosen datagram size and rate, for a count, a byte total or a duration. Datagrams
// may leave in trains of one send each (UDP_SEGMENT), so that one core can offer the rates a
// forwarder that reads trains is measured at.

#include "tools/CounterPattern.h"
#include "tools/HostPort.h"
#include "net/SignalHandler.h"
#include "tools/ToolArgs.h"
#include "net/UniqueFd.h"

#include <getopt.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using varek::tools::CounterPattern;
using varek::tools::HostPort;
using varek::tools::ToolArgs;

// The largest UDP payload over IPv4: 65535 bytes of packet less 20 for the IP header and 8 for the
// UDP header.
constexpr std::uint64_t MAX_DATAGRAM = 65507;
// The most trains handed to one sendmmsg call. With 64 segments each, one batch holds up to 32 *
// 64 = 2048 datagrams.
constexpr std::size_t BATCH = 32;
// The most datagrams every kernel that knows UDP_SEGMENT takes in one send.
constexpr std::uint64_t MAX_SEGMENTS = 64;

// Carries the UDP_SEGMENT control message: the size every datagram of a train but the last has.
struct alignas(cmsghdr) ControlSlot {
    // CMSG_SPACE counts the cmsghdr and its padding as well as the 16-bit value, and the struct's
    // alignment lets the bytes be accessed as a cmsghdr.
    std::byte bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

// What the command line asks for. An unset count, bytes or duration means no such limit; when
// several are set, the first one reached ends the run. The rate is in 10^6 bytes per second, and 0
// turns pacing off.
struct Settings {
    std::string destination;
    std::uint64_t size = 8000;
    std::uint64_t segments = 1;
    double rate = 0.0;
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> bytes;
    std::optional<double> duration;
    std::uint64_t offset = 0;
    bool quiet = false;
};

void usage(std::ostream& out)
{
    out << "Usage: vorqi-udp-source [options] <host>:<port>\n"
           "Sends a UDP stream whose bytes are consecutive little-endian 64-bit counter\n"
           "words 0, 1, 2, ... so that a receiver (vorqi-udp-sink) can verify order and\n"
           "content however the stream is cut into datagrams on the way.\n"
           "\n"
           "  -s, --size <bytes>      datagram size, 0..65507 (default 8000)\n"
           "  -g, --segments <n>      send n datagrams at a time as one train (UDP_SEGMENT),\n"
           "                          1..64 and n * size at most 65507; every datagram but\n"
           "                          the last must fit the route's MTU (default 1: plain)\n"
           "  -r, --rate <MB/s>       send rate in 10^6 bytes per second; 0 = as fast as\n"
           "                          possible (default 0)\n"
           "  -n, --count <n>         stop after n datagrams\n"
           "  -b, --bytes <n>         stop after n bytes (the last datagram is shortened)\n"
           "  -d, --duration <secs>   stop after this many seconds (decimals allowed)\n"
           "  -o, --offset <bytes>    start at this position of the counter stream (default 0)\n"
           "  -q, --quiet             print no summary line\n"
           "  -h, --help              show this text\n"
           "  -V, --version           show the version\n"
           "\n"
           "Without -n, -b or -d it sends until Ctrl-C. At the end it prints\n"
           "\"sent <n> datagrams, <bytes> bytes in <secs> s (<rate> MB/s)\".\n"
           "Exit status: 0 done, 1 socket or send error, 2 bad command line.\n";
}

int badUsage(const std::string& message)
{
    return ToolArgs::badUsage("vorqi-udp-source", message);
}

std::optional<int> parse(int argc, char** argv, Settings& settings)
{
    static const option longOptions[] = {
        {"size", required_argument, nullptr, 's'},   {"segments", required_argument, nullptr, 'g'},
        {"rate", required_argument, nullptr, 'r'},   {"count", required_argument, nullptr, 'n'},
        {"bytes", required_argument, nullptr, 'b'},  {"duration", required_argument, nullptr, 'd'},
        {"offset", required_argument, nullptr, 'o'}, {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'},         {nullptr, 0, nullptr, 0},
    };
    int opt = 0;
    opterr = 0;
    while ((opt = getopt_long(argc, argv, "s:g:r:n:b:d:o:qhV", longOptions, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (opt) {
        case 's': {
            const auto size = ToolArgs::parseUnsigned(value);
            if (!size || *size > MAX_DATAGRAM) {
                return badUsage("--size must be 0.." + std::to_string(MAX_DATAGRAM) + ", got \"" + value + "\"");
            }
            settings.size = *size;
            break;
        }
        case 'g': {
            const auto segments = ToolArgs::parseUnsigned(value);
            if (!segments || *segments == 0 || *segments > MAX_SEGMENTS) {
                return badUsage("--segments must be 1.." + std::to_string(MAX_SEGMENTS) + ", got \"" + value + "\"");
            }
            settings.segments = *segments;
            break;
        }
        case 'r': {
            const auto rate = ToolArgs::parseNonNegative(value);
            if (!rate) {
                return badUsage("--rate must be a number of MB/s, got \"" + value + "\"");
            }
            settings.rate = *rate;
            break;
        }
        case 'n':
        case 'b':
        case 'o': {
            const auto number = ToolArgs::parseUnsigned(value);
            if (!number) {
                return badUsage(ToolArgs::badValue(static_cast<char>(opt), "a whole number", value));
            }
            if (opt == 'n') {
                settings.count = *number;
            } else if (opt == 'b') {
                settings.bytes = *number;
            } else {
                settings.offset = *number;
            }
            break;
        }
        case 'd': {
            const auto seconds = ToolArgs::parseNonNegative(value);
            if (!seconds) {
                return badUsage("--duration must be a number of seconds, got \"" + value + "\"");
            }
            settings.duration = *seconds;
            break;
        }
        case 'q':
            settings.quiet = true;
            break;
        case 'h':
            usage(std::cout);
            return 0;
        case 'V':
            std::cout << ToolArgs::versionLine("vorqi-udp-source") << std::endl;
            return 0;
        default:
            return badUsage(ToolArgs::refusedOption(argv));
        }
    }
    if (settings.size == 0 && settings.bytes) {
        return badUsage("--bytes needs a datagram size above 0");
    }
    if (settings.segments > 1 && (settings.size == 0 || settings.size * settings.segments > MAX_DATAGRAM)) {
        return badUsage("--segments needs datagrams above 0 bytes and a train (size * segments) of at most " +
                        std::to_string(MAX_DATAGRAM) + " bytes");
    }
    if (argc - optind != 1) {
        return badUsage("expected exactly one destination <host>:<port>");
    }
    settings.destination = argv[optind];
    return std::nullopt;
}

class Sender {
public:
    // Allocates everything for the largest batch once: one buffer and one iovec per datagram, one
    // control slot and one message per train. The vectors are never resized afterwards, so the
    // pointers that prepare() puts into the messages stay valid. The settings are held by
    // reference and must outlive the sender.
    Sender(const Settings& settings, int fd)
        : m_settings(settings)
        , m_fd(fd)
        , m_buffers(BATCH * settings.segments, std::vector<std::byte>(std::max<std::uint64_t>(settings.size, 1)))
        , m_vectors(BATCH * settings.segments)
        , m_controls(BATCH)
        , m_messages(BATCH)
        , m_trainDatagrams(BATCH)
    {
    }

    // Sends until a limit is reached or the run is interrupted; false on a send error.
    bool run()
    {
        m_start = Clock::now();
        const double bytesPerSecond = m_settings.rate * 1e6;
        std::size_t batch = BATCH;
        if (bytesPerSecond > 0.0) {
            // A size of 0 counts as 1 here, which keeps the division below from dividing by zero.
            const double trainBytes =
                static_cast<double>(std::max<std::uint64_t>(m_settings.size, 1) * m_settings.segments);
            const double perMillisecond = bytesPerSecond / 1000.0 / trainBytes;
            // A paced run sends about one millisecond's worth at a time, so that the stream stays
            // even. At 100 MB/s with single 8000-byte datagrams that is 12.5, cut to 12 trains; at
            // 1 MB/s it is 0.125, raised to 1.
            batch = std::clamp<std::size_t>(static_cast<std::size_t>(perMillisecond), 1, BATCH);
        }
        while (!varek::stopRequested()) {
            const auto now = Clock::now();
            if (m_settings.duration && std::chrono::duration<double>(now - m_start).count() >= *m_settings.duration) {
                break;
            }
            if (bytesPerSecond > 0.0) {
                // The moment by which the bytes sent so far should have taken their time: at 100
                // MB/s, 50,000,000 bytes are due 0.5 s after the start. Counting from the start
                // rather than from the last batch lets a late batch be caught up instead of
                // lowering the average rate.
                const auto due = m_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                               static_cast<double>(m_bytes) / bytesPerSecond));
                if (due > now) {
                    // Sleeps at most 50 ms at a time, so that at low rates a stop request or the
                    // duration limit is still noticed soon. The loop then works out the due time
                    // afresh.
                    std::this_thread::sleep_until(std::min(due, now + std::chrono::milliseconds(50)));
                    continue;
                }
            }
            const std::size_t prepared = prepare(batch);
            // Nothing prepared means that the count or byte limit is reached, which is a normal
            // end.
            if (prepared == 0) {
                break;
            }
            if (!send(prepared)) {
                return false;
            }
        }
        return true;
    }

    // Call after run(), which sets the start time; the elapsed time is taken up to this call.
    void report(std::ostream& out) const
    {
        const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        char line[160];
        std::snprintf(line, sizeof line, "sent %llu datagrams, %llu bytes in %.3f s (%.1f MB/s)",
                      static_cast<unsigned long long>(m_datagrams), static_cast<unsigned long long>(m_bytes), seconds,
                      seconds > 0 ? static_cast<double>(m_bytes) / seconds / 1e6 : 0.0);
        out << line << std::endl;
    }

private:
    // Fills up to `wanted` trains of the stream, each of up to `segments` datagrams; returns how
    // many trains, 0 once a limit is reached.
    std::size_t prepare(std::size_t wanted)
    {
        std::size_t trains = 0;
        std::size_t vector = 0;
        // The stream position follows from the bytes the kernel has taken, so each batch continues
        // where the last one ended: with an offset of 16 and 8000 bytes sent, the next byte is at
        // 8016.
        std::uint64_t position = m_settings.offset + m_bytes;
        std::uint64_t queuedBytes = 0;
        std::uint64_t queuedDatagrams = 0;
        for (; trains < wanted; ++trains) {
            const std::size_t first = vector;
            for (std::uint64_t k = 0; k < m_settings.segments; ++k) {
                // The queued totals stand for datagrams of this batch that the member counters do
                // not include yet.
                const auto size = nextSize(queuedDatagrams, queuedBytes);
                if (!size) {
                    break;
                }
                CounterPattern::fill(position, std::span(m_buffers[vector].data(), *size));
                m_vectors[vector] = iovec{m_buffers[vector].data(), *size};
                ++vector;
                ++queuedDatagrams;
                position += *size;
                queuedBytes += *size;
            }
            // A limit hit inside a train leaves a shorter train, which is still sent; only an
            // empty one ends the batch. With 4 segments and a count of 6, the trains hold 4 and 2
            // datagrams, and the third attempt stops here.
            if (vector == first) {
                break;
            }
            m_trainDatagrams[trains] = vector - first;
            // Clears what the previous batch left, including its control pointer. No address is
            // needed, as the socket is connected.
            m_messages[trains] = mmsghdr{};
            msghdr& header = m_messages[trains].msg_hdr;
            // The train's datagrams are gathered from adjacent iovecs into one payload, which the
            // kernel cuts up again.
            header.msg_iov = &m_vectors[first];
            header.msg_iovlen = vector - first;
            // A single datagram needs no cutting and goes out as a plain message.
            if (vector - first > 1) {
                attachSegmentSize(header, m_controls[trains]);
            }
        }
        return trains;
    }

    // The size of the next datagram after those already queued; none once a limit is reached.
    std::optional<std::uint64_t> nextSize(std::uint64_t queuedDatagrams, std::uint64_t queuedBytes) const
    {
        if (m_settings.count && m_datagrams + queuedDatagrams >= *m_settings.count) {
            return std::nullopt;
        }
        if (!m_settings.bytes) {
            return m_settings.size;
        }
        // The inner minimum keeps the unsigned subtraction from wrapping below zero. With a limit
        // of 20000 and a size of 8000, the sizes are 8000, 8000 and 4000, then none.
        const std::uint64_t left = *m_settings.bytes - std::min(*m_settings.bytes, m_bytes + queuedBytes);
        if (left == 0) {
            return std::nullopt;
        }
        // A shortened datagram uses up the byte limit, so none follows it. It is therefore the
        // last of its train, the only place where UDP_SEGMENT allows a shorter one.
        return std::min(m_settings.size, left);
    }

    // Makes the kernel cut the message into datagrams of the configured size.
    void attachSegmentSize(msghdr& header, ControlSlot& slot) const
    {
        // The control buffer and its length must be set first, because CMSG_FIRSTHDR reads both
        // from the header.
        header.msg_control = slot.bytes;
        header.msg_controllen = sizeof slot.bytes;
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = IPPROTO_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // The option takes a 16-bit value; sizes up to 65507 fit. It is copied bytewise, since
        // CMSG_DATA promises no alignment.
        const auto size = static_cast<std::uint16_t>(m_settings.size);
        std::memcpy(CMSG_DATA(control), &size, sizeof size);
    }

    // Hands the prepared trains to the kernel in order. sendmmsg may take only some of them, so
    // the loop resumes at the first one not taken. Returns false only on an error that is not
    // worth a retry.
    bool send(std::size_t prepared)
    {
        std::size_t done = 0;
        while (done < prepared) {
            const int sent = sendmmsg(m_fd, m_messages.data() + done, static_cast<unsigned>(prepared - done), 0);
            if (sent < 0) {
                // These errors pass. On a connected UDP socket, ECONNREFUSED reports that an
                // earlier datagram met a closed port, so the receiver may start later than the
                // source. The same trains are tried again, which leaves no gap in the stream.
                if (errno == ECONNREFUSED || errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
                    if (varek::stopRequested()) {
                        // An interruption is not a send error. The trains not taken stay out of
                        // the totals.
                        return true;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                std::cerr << "vorqi-udp-source: send failed: " << std::strerror(errno) << std::endl;
                return false;
            }
            // Counts only messages the kernel took. The byte total also drives the pacing, the
            // limits and the next stream position, so it must match what was sent.
            for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) {
                const msghdr& header = m_messages[i].msg_hdr;
                for (std::size_t k = 0; k < header.msg_iovlen; ++k) {
                    m_bytes += header.msg_iov[k].iov_len;
                }
                m_datagrams += m_trainDatagrams[i];
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    const Settings& m_settings;
    // Borrowed: the caller keeps the descriptor open for the sender's lifetime and closes it.
    int m_fd;
    std::vector<std::vector<std::byte>> m_buffers;
    std::vector<iovec> m_vectors;
    std::vector<ControlSlot> m_controls;
    std::vector<mmsghdr> m_messages;
    std::vector<std::size_t> m_trainDatagrams;
    Clock::time_point m_start;
    // Datagrams and bytes the kernel has accepted, not those merely prepared.
    std::uint64_t m_datagrams = 0;
    std::uint64_t m_bytes = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (const auto status = parse(argc, argv, settings)) {
        return *status;
    }
    std::string error;
    const auto destination = HostPort::parse(settings.destination, "", error);
    if (!destination) {
        return badUsage(error);
    }
    varek::installStopHandler();

    const UniqueFd socketFd(socket(AF_INET, SOCK_DGRAM, 0));
    if (!socketFd.valid()) {
        std::cerr << "vorqi-udp-source: socket: " << std::strerror(errno) << std::endl;
        return 1;
    }
    const sockaddr_in& address = destination->address();
    // Connecting a UDP socket sends nothing; it fixes the destination for later sends and lets the
    // kernel report ICMP errors on this socket.
    if (connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::cerr << "vorqi-udp-source: connect to " << destination->text() << ": " << std::strerror(errno)
                  << std::endl;
        return 1;
    }
    Sender sender(settings, socketFd.get());
    const bool ok = sender.run();
    // The summary is printed after a send error too, showing how far the stream got.
    if (!settings.quiet) {
        sender.report(std::cout);
    }
    return ok ? 0 : 1;
}
