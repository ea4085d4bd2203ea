/*
 * Binds a UDP socket to a loopback port of the kernel's choice and reads the port back; the port
 * is held until destruction, or given up at once by closedUdpPort().
 */
#include "tests/integration/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace varek::test {

LoopbackSocket::LoopbackSocket(int receiveBuffer)
    : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    if (receiveBuffer > 0) {
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose; getsockname() then overwrites it in address with the chosen
    // port.
    const bool bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!bound) {
        // A constructor that throws runs no destructor, so the descriptor is closed here.
        if (m_fd >= 0) {
            close(m_fd);
        }
        throw std::runtime_error("cannot bind a loopback UDP socket");
    }
    m_port = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket()
{
    close(m_fd);
}

int closedUdpPort()
{
    return LoopbackSocket().port();
}

}  // namespace varek::test
