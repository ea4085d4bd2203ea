// vorqi-bench-udp-relay: the plainest UDP forwarder, the baseline for vorqi's forwarding rate.
// It receives one datagram at a time and sends it on with one send() per outgoing datagram,
// optionally cut into chunks of at most the given size as vorqi does.

#include "tools/HostPort.h"
#include "net/SignalHandler.h"
#include "tools/ToolArgs.h"
#include "net/UniqueFd.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using varek::tools::HostPort;
using varek::tools::ToolArgs;

// SO_RCVBUF and SO_RCVBUFFORCE take an int, and main passes this constant by address and size, so
// the type must stay int.
constexpr int RECEIVE_BUFFER = 256 * 1024 * 1024;

int usage()
{
    std::cerr << "Usage: vorqi-bench-udp-relay <listen-port> <host>:<port> [<chunk-bytes>]\n"
                 "Forwards every datagram received on 127.0.0.1:<listen-port> to <host>:<port>,\n"
                 "one send() per outgoing datagram, cut into chunks of at most <chunk-bytes>\n"
                 "(default: not cut). Runs until SIGINT or SIGTERM."
              << std::endl;
    // Exit status 2 marks a bad command line; socket failures give 1.
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        return usage();
    }
    std::string error;
    const auto local = HostPort::parse(argv[1], "127.0.0.1", error);
    const auto remote = HostPort::parse(argv[2], "", error);
    // The default is larger than any UDP payload, so without the argument each datagram leaves in
    // one piece.
    const auto chunk = argc == 4 ? ToolArgs::parseUnsigned(argv[3]) : std::optional<std::uint64_t>(65536);
    // A chunk of 0 must be refused here: the send loop in main would never advance.
    if (!local || !remote || !chunk || *chunk == 0) {
        std::cerr << "vorqi-bench-udp-relay: " << (error.empty() ? "bad chunk size" : error) << std::endl;
        return usage();
    }
    varek::installStopHandler();

    const UniqueFd in(socket(AF_INET, SOCK_DGRAM, 0));
    const UniqueFd out(socket(AF_INET, SOCK_DGRAM, 0));
    // SO_RCVBUFFORCE may pass the system's rmem_max limit but needs CAP_NET_ADMIN. Without that
    // right the plain option is tried, which the kernel caps, so the relay still runs with a
    // smaller buffer.
    if (setsockopt(in.get(), SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER) != 0) {
        setsockopt(in.get(), SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
    }
    if (bind(in.get(), reinterpret_cast<const sockaddr*>(&local->address()), sizeof(sockaddr_in)) != 0 ||
        connect(out.get(), reinterpret_cast<const sockaddr*>(&remote->address()), sizeof(sockaddr_in)) != 0) {
        std::cerr << "vorqi-bench-udp-relay: " << std::strerror(errno) << std::endl;
        return 1;
    }
    std::vector<char> buffer(65536);
    while (!varek::stopRequested()) {
        const ssize_t got = recv(in.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            // An interrupted receive goes back to the loop condition, which is where a stop
            // request is noticed.
            if (errno == EINTR) {
                continue;
            }
            std::cerr << "vorqi-bench-udp-relay: receive: " << std::strerror(errno) << std::endl;
            return 1;
        }
        // With a chunk of 1000, a datagram of 2500 bytes leaves as 1000, 1000 and 500. Chunks
        // never span two received datagrams.
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const std::size_t size = std::min<std::size_t>(*chunk, static_cast<std::size_t>(got) - at);
            // On a connected UDP socket ECONNREFUSED reports that an earlier datagram found no
            // listener. It is tolerated, so the relay outlives a destination that is not up, and
            // the loop moves on to the next chunk.
            if (send(out.get(), buffer.data() + at, size, 0) < 0 && errno != ECONNREFUSED) {
                std::cerr << "vorqi-bench-udp-relay: send: " << std::strerror(errno) << std::endl;
                return 1;
            }
            at += size;
        }
    }
    return 0;
}
