#pragma once

// What the unit tests look at inside a VarekIpReceiver and the program never needs: the port a
// request for port 0 was given, whether the kernel granted coalesced trains, the counts of what
// the thread took, and a small socket buffer that a little traffic overflows.

#include "receivers/VarekIpReceiver.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace varek {

class VarekIpReceiverPeer {
public:
    // Main thread, before start().
    static unsigned short boundPort(const VarekIpReceiver& receiver) { return receiver.m_boundPort; }
    static bool receivesTrains(const VarekIpReceiver& receiver) { return receiver.m_receivesTrains; }
    // Shrinks the socket's receive buffer to about `bytes`.
    static void limitReceiveBuffer(VarekIpReceiver& receiver, int bytes)
    {
        ::setsockopt(receiver.m_socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    // Any thread: datagrams taken from the socket so far (empty ones too), and the calls that
    // returned more than one of them at once.
    static std::uint64_t datagramsTaken(const VarekIpReceiver& receiver)
    {
        return receiver.m_datagramsTaken.load(std::memory_order_acquire);
    }
    static std::uint64_t trainsTaken(const VarekIpReceiver& receiver)
    {
        return receiver.m_trainsTaken.load(std::memory_order_relaxed);
    }
};

}  // namespace varek
