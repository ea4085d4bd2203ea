// vorqi-bench-udp-latency: how long a forwarder keeps each datagram. It sends datagrams paced to a
// rate, each starting with its sequence number and its send time, to the forwarder, and receives
// what the forwarder sends on, in pieces of any size, on a port of its own. A datagram counts as
// forwarded when its last byte has arrived; its delay runs from the send call to the kernel's
// receive time of that byte, so neither tool's own scheduling is in the figure.

#include "tools/HostPort.h"
#include "tools/ToolArgs.h"
#include "net/UniqueFd.h"

#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using varek::tools::HostPort;
using varek::tools::ToolArgs;

const char* const PROGRAM = "vorqi-bench-udp-latency";
// The sink may fall behind for a while; what arrives meanwhile waits in a socket buffer of up to
// this size, because a datagram dropped here would count against the forwarder.
constexpr int RECEIVE_BUFFER = 256 * 1024 * 1024;
// Room for one coalesced train per message.
constexpr std::size_t TRAIN_BYTES = 65536;
// At 64 messages of 65536 bytes each, the sink's buffer comes to 4 MiB.
constexpr unsigned int MESSAGES_PER_CALL = 64;
// Bounds each wait for data to 100 ms, so that the sink gets back to its end conditions even when
// nothing more arrives.
constexpr timeval RECEIVE_WAIT{0, 100'000};
// After the last datagram, the sink waits this long for what the forwarder still holds.
constexpr std::int64_t END_WAIT_NS = 1'000'000'000;
// Eight bytes of sequence number, then eight of send time, both little-endian.
constexpr std::size_t HEADER_BYTES = 16;
constexpr std::int64_t NS_PER_S = 1'000'000'000;

std::int64_t nanoseconds(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

std::int64_t now(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return nanoseconds(t);
}

// Goes from the highest byte down, so that bytes[0] ends up lowest: 01 02 followed by six zeros
// gives 0x0201, or 513.
std::uint64_t readLittleEndian(const unsigned char* bytes)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void writeLittleEndian(std::uint64_t value, unsigned char* bytes)
{
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// Takes the forwarded stream piece by piece and puts the records back together: record k is the
// stream's bytes [k * size, (k + 1) * size), its first 16 bytes its sequence number and send time.
class Reassembly {
public:
    explicit Reassembly(std::uint64_t size)
        : m_size(size)
    {
    }

    // A piece of the stream that arrived at `arrival` (CLOCK_REALTIME, ns).
    void take(const unsigned char* bytes, std::uint64_t n, std::int64_t arrival)
    {
        // Each pass ends at the end of the header, of the record or of the piece, whichever comes
        // first. With records of 8000 bytes, a first piece of 1024 takes two passes: 16 header
        // bytes, then 1008 of payload. Once the stream is misaligned, the rest is ignored.
        for (std::uint64_t at = 0; at < n && !m_misaligned;) {
            const std::uint64_t inRecord = m_offset % m_size;
            if (inRecord < HEADER_BYTES) {
                // A piece may end inside a header. The copy goes to the place the bytes have in
                // the record, so if 10 bytes came earlier, the next piece fills in the last 6.
                const std::uint64_t copy = std::min<std::uint64_t>(HEADER_BYTES - inRecord, n - at);
                std::memcpy(m_header.data() + inRecord, bytes + at, copy);
                at += copy;
                m_offset += copy;
                continue;
            }
            // Payload is only counted, not compared: the position in the stream is all that is
            // needed to find the next header.
            const std::uint64_t step = std::min(m_size - inRecord, n - at);
            at += step;
            m_offset += step;
            // The record's last byte was in this piece, so the piece's arrival time is the
            // record's. Records that end in the same piece share it.
            if (m_offset % m_size == 0) {
                complete(arrival);
            }
        }
    }

    std::uint64_t records() const { return m_records; }
    bool misaligned() const { return m_misaligned; }
    // Not const, so that the caller can sort the delays in place.
    std::vector<std::int64_t>& delays() { return m_delays; }

private:
    // Checks the finished record's sequence number against the count of records so far, which is
    // also the next number expected, and only then stores its delay.
    void complete(std::int64_t arrival)
    {
        const std::uint64_t sequence = readLittleEndian(m_header.data());
        // A datagram lost on the way shifts everything after it: the delays would be nonsense.
        if (sequence != m_records) {
            m_misaligned = true;
            return;
        }
        // Both times are CLOCK_REALTIME nanoseconds, so the difference is meaningful only while
        // sender and sink share one clock, as they do in this process.
        m_delays.push_back(arrival - static_cast<std::int64_t>(readLittleEndian(m_header.data() + 8)));
        ++m_records;
    }

    const std::uint64_t m_size;
    // Stream bytes taken so far, across all pieces; its remainder by m_size is the place in the
    // current record.
    std::uint64_t m_offset = 0;
    std::uint64_t m_records = 0;
    bool m_misaligned = false;
    std::array<unsigned char, HEADER_BYTES> m_header{};
    std::vector<std::int64_t> m_delays;
};

// Size is in bytes, and rate in units of a million bytes per second.
struct Settings {
    std::uint64_t size = 8000;
    double rate = 20;
    double seconds = 2;
};

int usage()
{
    std::cerr << "Usage: " << PROGRAM
              << " [-s <bytes>] [-r <MB/s>] [-t <seconds>] <sink-port> <host>:<port>\n"
                 "Sends datagrams of <bytes> (default 8000, at least 16) paced to <MB/s> (default 20) for\n"
                 "<seconds> (default 2) to <host>:<port>, each stamped with its sequence number and send\n"
                 "time, and receives the forwarded stream on 127.0.0.1:<sink-port>. Prints one line:\n"
                 "summary sent=N forwarded=N p50_us=X p99_us=X max_us=X offered_MBps=X verdict=PASS|FAIL\n"
                 "(FAIL when a datagram was lost or the stream came back out of order)."
              << std::endl;
    return 2;
}

// Fills in the settings and leaves in `next` the index of the first of exactly two positional
// arguments.
bool parseOptions(int argc, char** argv, Settings& settings, int& next)
{
    int opt = 0;
    while ((opt = getopt(argc, argv, "s:r:t:")) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        if (opt == 's') {
            const auto size = ToolArgs::parseUnsigned(value);
            if (!size || *size < HEADER_BYTES || *size > TRAIN_BYTES) {
                return false;
            }
            settings.size = *size;
        } else if (opt == 'r' || opt == 't') {
            const auto number = ToolArgs::parseNonNegative(value);
            // Zero is refused as well, since the pacing divides by the rate.
            if (!number || *number <= 0) {
                return false;
            }
            (opt == 'r' ? settings.rate : settings.seconds) = *number;
        } else {
            return false;
        }
    }
    next = optind;
    return argc - optind == 2;
}

// Receives until `sent` is final and every record is in, or END_WAIT_NS after the last send.
void receive(int fd, Reassembly& stream, const std::atomic<std::uint64_t>& sent,
             const std::atomic<std::int64_t>& lastSend)
{
    pthread_setname_np(pthread_self(), "lat-sink");
    std::vector<unsigned char> buffer(MESSAGES_PER_CALL * TRAIN_BYTES);
    std::array<mmsghdr, MESSAGES_PER_CALL> messages{};
    std::array<iovec, MESSAGES_PER_CALL> vectors{};
    // Room for two control messages: the receive timestamp and the int with which UDP_GRO reports
    // a train's segment size.
    std::array<std::array<char, CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(int))>, MESSAGES_PER_CALL> controls{};
    for (;;) {
        // Zero means that sending goes on. It is read before `sent`, because once it is nonzero
        // `sent` no longer changes.
        const std::int64_t last = lastSend.load();
        if (last != 0 &&
            (stream.records() >= sent.load() || stream.misaligned() || now(CLOCK_MONOTONIC) - last > END_WAIT_NS)) {
            return;
        }
        // The headers are set up anew before every call, since the kernel overwrites the control
        // length with what it used.
        for (unsigned int i = 0; i < MESSAGES_PER_CALL; ++i) {
            vectors[i] = {buffer.data() + i * TRAIN_BYTES, TRAIN_BYTES};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = controls[i].size();
        }
        // Blocks for the first message only and then takes whatever else is queued. On a timeout
        // the result is -1, the loop below does nothing and the end conditions are looked at
        // again.
        const int got = recvmmsg(fd, messages.data(), MESSAGES_PER_CALL, MSG_WAITFORONE, nullptr);
        for (int i = 0; i < got; ++i) {
            // Stands in only if the message carries no kernel timestamp.
            std::int64_t arrival = now(CLOCK_REALTIME);
            msghdr& header = messages[static_cast<std::size_t>(i)].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    arrival = nanoseconds(stamp);
                }
            }
            stream.take(buffer.data() + static_cast<std::size_t>(i) * TRAIN_BYTES,
                        messages[static_cast<std::size_t>(i)].msg_len, arrival);
        }
    }
}

// Sends `count` datagrams at the pace of the settings; the MB/s actually offered.
double send(int fd, const Settings& settings, std::uint64_t count, std::atomic<std::uint64_t>& sent)
{
    std::vector<unsigned char> datagram(settings.size, 0x5a);
    // Nanoseconds between sends: 8000 bytes at 20 MB/s make 400000, or 0.4 ms.
    const double interval = static_cast<double>(settings.size) / (settings.rate * 1e6) * static_cast<double>(NS_PER_S);
    const std::int64_t start = now(CLOCK_MONOTONIC);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Reckoned from the start and not from the previous send, so delays do not add up:
        // datagram 100 is due at 40 ms however late 99 was. A late one goes out at once.
        const std::int64_t due = start + static_cast<std::int64_t>(std::llround(interval * static_cast<double>(i)));
        if (now(CLOCK_MONOTONIC) < due) {
            const timespec until{static_cast<time_t>(due / NS_PER_S), static_cast<long>(due % NS_PER_S)};
            // The wake-up time is absolute, so a sleep cut short by a signal resumes with the same
            // target.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
        }
        writeLittleEndian(i, datagram.data());
        // Stamped after the pacing sleep, right before the send, and with CLOCK_REALTIME because
        // the kernel's receive timestamps use that clock.
        writeLittleEndian(static_cast<std::uint64_t>(now(CLOCK_REALTIME)), datagram.data() + 8);
        // A connected UDP socket reports an earlier port-unreachable reply as ECONNREFUSED on a
        // later call. That does not end the run; the datagram still counts as sent, so the loss
        // shows in the verdict.
        if (::send(fd, datagram.data(), datagram.size(), 0) < 0 && errno != ECONNREFUSED) {
            std::cerr << PROGRAM << ": send: " << std::strerror(errno) << std::endl;
            break;
        }
        sent.store(i + 1);
    }
    const double elapsed = static_cast<double>(now(CLOCK_MONOTONIC) - start) / static_cast<double>(NS_PER_S);
    return elapsed > 0 ? static_cast<double>(sent.load() * settings.size) / elapsed / 1e6 : 0;
}

double percentile(const std::vector<std::int64_t>& sorted, double share)
{
    if (sorted.empty()) {
        return 0;
    }
    // Nearest rank: of 10 delays, a share of 0.5 picks the 5th (index 4) and 0.99 the 10th (index
    // 9). The result is in microseconds.
    const auto index = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size()))) - 1;
    return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
}

UniqueFd sinkSocket(const HostPort& local)
{
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    // The forced variant may exceed the system's limit but needs privilege; without it the plain
    // option gets what the limit allows.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER) != 0) {
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
    }
    const int on = 1;
    // Trains a forwarder sent with segmentation offload come in whole: fewer calls, same bytes.
    setsockopt(fd.get(), SOL_UDP, UDP_GRO, &on, sizeof on);
    // Makes the kernel attach the receive time that receive() looks for in the control messages.
    setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &RECEIVE_WAIT, sizeof RECEIVE_WAIT);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local.address()), sizeof(sockaddr_in)) != 0) {
        return UniqueFd();
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    int next = 0;
    if (!parseOptions(argc, argv, settings, next)) {
        return usage();
    }
    std::string error;
    const auto local = HostPort::parse(argv[next], "127.0.0.1", error);
    const auto remote = HostPort::parse(argv[next + 1], "", error);
    if (!local || !remote) {
        std::cerr << PROGRAM << ": " << error << std::endl;
        return usage();
    }
    pthread_setname_np(pthread_self(), "lat-source");
    // The pacing sleeps end within a microsecond, not the default 50.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    // Bound before the first send, so that early datagrams queue in the socket even if the sink
    // thread is not yet running.
    const UniqueFd in = sinkSocket(*local);
    const UniqueFd out(socket(AF_INET, SOCK_DGRAM, 0));
    if (!in.valid() ||
        connect(out.get(), reinterpret_cast<const sockaddr*>(&remote->address()), sizeof(sockaddr_in)) != 0) {
        std::cerr << PROGRAM << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    // The defaults give 20e6 * 2 / 8000 = 5000 datagrams; a fraction is cut off.
    const auto count =
        static_cast<std::uint64_t>(settings.rate * 1e6 * settings.seconds / static_cast<double>(settings.size));
    Reassembly stream(settings.size);
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::int64_t> lastSend{0};
    std::thread sink([&] { receive(in.get(), stream, sent, lastSend); });
    const double offered = send(out.get(), settings, count, sent);
    // Stored only after send() has returned, also when it stopped early: this is what allows the
    // sink to finish.
    lastSend.store(now(CLOCK_MONOTONIC));
    // Reassembly has no lock: it belongs to the sink thread until this join, and the results are
    // read only afterwards.
    sink.join();

    std::vector<std::int64_t>& delays = stream.delays();
    std::sort(delays.begin(), delays.end());
    const bool whole = !stream.misaligned() && stream.records() == sent.load();
    std::cout << "summary sent=" << sent.load() << " forwarded=" << stream.records()
              << " p50_us=" << percentile(delays, 0.5) << " p99_us=" << percentile(delays, 0.99)
              << " max_us=" << percentile(delays, 1.0) << " offered_MBps=" << offered
              << " verdict=" << (whole ? "PASS" : "FAIL") << std::endl;
    return whole ? 0 : 1;
}
