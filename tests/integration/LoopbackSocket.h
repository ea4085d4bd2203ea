#pragma once

#include <cstddef>

namespace varek::test {

// A UDP socket bound to a free loopback port for the lifetime of the object:
// a port that stays taken, or a destination the test reads vorqi's output from.
class LoopbackSocket {
public:
    // receiveBuffer > 0 asks for that SO_RCVBUF, so a burst is not dropped
    // before the test reads it. Throws std::runtime_error when it cannot bind.
    explicit LoopbackSocket(int receiveBuffer = 0);
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd() const { return m_fd; }
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

// A loopback UDP port that nobody listens on (bound to port 0, read back, released): datagrams
// sent there are answered with port unreachable.
int closedUdpPort();

}  // namespace varek::test
