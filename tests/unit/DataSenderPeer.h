#pragma once

// The unit tests' ways to make a DataSender send one datagram per system call, as it does after
// the kernel refused segmentation offload, or to make the kernel refuse it, which the program
// never asks for.

#include "consumers/DataSender.h"

#include <sys/socket.h>

namespace varek {

class DataSenderPeer {
public:
    // Main thread, before start().
    static void disableSegmentationOffload(DataSender& sender) { sender.disableSegmentationOffload(); }
    // Main thread, before start(): without UDP checksums the kernel refuses offloaded sends, so
    // the first one fails and the sender falls back.
    static void refuseSegmentationOffload(DataSender& sender)
    {
        const int on = 1;
        ::setsockopt(sender.m_socket.get(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on);
    }
};

}  // namespace varek
