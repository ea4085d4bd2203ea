// vorqi-bench-udp-gro-forward: the leanest forwarder of a UDP stream that Linux allows, the mark
// that vorqi's forwarding rate is held against. One thread, no ring: one receive takes a whole
// coalesced train (UDP_GRO), and its bytes leave as datagrams of the given size with as few sends
// as segmentation offload (UDP_SEGMENT) needs.

#include "tools/HostPort.h"
#include "net/SignalHandler.h"
#include "tools/ToolArgs.h"
#include "net/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using varek::tools::HostPort;
using varek::tools::ToolArgs;

constexpr int RECEIVE_BUFFER = 256 * 1024 * 1024;
// Room for the largest train the kernel coalesces (an IPv4 packet's payload).
constexpr std::size_t TRAIN_BYTES = 65536;
// The largest UDP payload, and the most datagrams every kernel with UDP_SEGMENT takes in one send.
constexpr std::size_t MAX_SEND_BYTES = 65507;
constexpr std::size_t MAX_SEGMENTS = 64;

int usage()
{
    std::cerr << "Usage: vorqi-bench-udp-gro-forward <listen-port> <host>:<port> [<segment-bytes>]\n"
                 "Forwards the byte stream received on 127.0.0.1:<listen-port> (0: any free port) to\n"
                 "<host>:<port> as datagrams of <segment-bytes> (default 1024), reading coalesced\n"
                 "trains and sending with segmentation offload. Prints \"listening on <addr>:<port>\".\n"
                 "Runs until SIGINT or SIGTERM."
              << std::endl;
    return 2;
}

int fail(const std::string& what)
{
    std::cerr << "vorqi-bench-udp-gro-forward: " << what << ": " << std::strerror(errno) << std::endl;
    return 1;
}

// Carries the UDP_SEGMENT control message of a send.
struct alignas(cmsghdr) ControlSlot {
    std::byte bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

class Forwarder {
public:
    Forwarder(int in, int out, std::size_t segment)
        : m_in(in)
        , m_out(out)
        , m_segment(segment)
        , m_sendBytes(std::min(MAX_SEGMENTS, MAX_SEND_BYTES / segment) * segment)
        , m_train(TRAIN_BYTES)
    {
    }

    // Forwards until stopped; false on a socket error.
    bool run()
    {
        while (!varek::stopRequested()) {
            // The datagram size the train was made of does not matter: its bytes are the stream.
            const ssize_t got = recv(m_in, m_train.data(), m_train.size(), 0);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("receive");
                return false;
            }
            if (!forward(static_cast<std::size_t>(got))) {
                return false;
            }
        }
        return true;
    }

private:
    bool forward(std::size_t bytes)
    {
        for (std::size_t at = 0; at < bytes;) {
            const std::size_t size = std::min(m_sendBytes, bytes - at);
            iovec vector{m_train.data() + at, size};
            ControlSlot control{};
            msghdr header{};
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            if (size > m_segment) {
                header.msg_control = control.bytes;
                header.msg_controllen = sizeof control.bytes;
                cmsghdr* slot = CMSG_FIRSTHDR(&header);
                slot->cmsg_level = IPPROTO_UDP;
                slot->cmsg_type = UDP_SEGMENT;
                slot->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(m_segment);
                std::memcpy(CMSG_DATA(slot), &segment, sizeof segment);
            }
            if (sendmsg(m_out, &header, 0) < 0 && errno != ECONNREFUSED) {
                if (errno == EINTR) {
                    continue;
                }
                fail("send");
                return false;
            }
            at += size;
        }
        return true;
    }

    int m_in;
    int m_out;
    std::size_t m_segment;
    std::size_t m_sendBytes;
    std::vector<std::byte> m_train;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        return usage();
    }
    std::string error;
    const auto local = HostPort::parse(argv[1], "127.0.0.1", error);
    const auto remote = HostPort::parse(argv[2], "", error);
    const auto segment = argc == 4 ? ToolArgs::parseUnsigned(argv[3]) : std::optional<std::uint64_t>(1024);
    if (!local || !remote || !segment || *segment == 0 || *segment > MAX_SEND_BYTES) {
        std::cerr << "vorqi-bench-udp-gro-forward: " << (error.empty() ? "bad segment size" : error) << std::endl;
        return usage();
    }
    varek::installStopHandler();

    const UniqueFd in(socket(AF_INET, SOCK_DGRAM, 0));
    const UniqueFd out(socket(AF_INET, SOCK_DGRAM, 0));
    if (!in.valid() || !out.valid()) {
        return fail("socket");
    }
    if (setsockopt(in.get(), SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER) != 0) {
        setsockopt(in.get(), SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
    }
    const int on = 1;
    if (setsockopt(in.get(), IPPROTO_UDP, UDP_GRO, &on, sizeof on) != 0) {
        return fail("UDP_GRO refused");
    }
    if (bind(in.get(), reinterpret_cast<const sockaddr*>(&local->address()), sizeof(sockaddr_in)) != 0) {
        return fail("bind to " + local->text());
    }
    if (connect(out.get(), reinterpret_cast<const sockaddr*>(&remote->address()), sizeof(sockaddr_in)) != 0) {
        return fail("connect to " + remote->text());
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(in.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
    std::cout << "listening on " << host << ":" << ntohs(bound.sin_port) << std::endl;

    Forwarder forwarder(in.get(), out.get(), static_cast<std::size_t>(*segment));
    return forwarder.run() ? 0 : 1;
}
