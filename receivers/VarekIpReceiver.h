#pragma once

#include "net/UniqueFd.h"
#include "receivers/VarekReceiver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>

namespace varek {

class endpoint;

// Data source for one local UDP port: its thread receives datagrams straight into the ring.
// Main thread: construct, hasError(), start(), stop(), delete. run() is the receiver thread.
class VarekIpReceiver : public VarekReceiver {
public:
    // How the thread takes datagrams from the socket.
    enum class Receive {
        // A whole coalesced train per call where the kernel offers it (UDP_GRO); else as Datagrams.
        Trains,
        // One datagram per call.
        Datagrams,
    };

    VarekIpReceiver(std::string host, int port, unsigned long bufferSize, std::ostream& log,
                    Receive receive = Receive::Trains);
    ~VarekIpReceiver() override;

    // Warns when the interface carrying the bound address has an MTU below 9000.
    // True when large enough, when no interface carries the address or the MTU is unreadable.
    bool checkMtu();
    void run() override;

    // Warning lines for interface `ifname` with `mtu`; true when the MTU is large enough.
    static bool reportMtu(std::ostream& log, const std::string& ifname, int mtu);
    // Name of the first up IPv4 interface carrying `address` (dotted quad), or "" if none.
    static std::string interfaceOf(const std::string& address);

    // Any thread: the losses so far. The socket stays open until the receiver is deleted, so the
    // kernel's count goes on to include what arrives after the receiver stopped reading.
    Loss loss() const;
    std::optional<Loss> lossRecord() const override;

    static constexpr int REQUIRED_MTU = 9000;
    static constexpr unsigned long MAX_RECEIVE = 16384;
    static constexpr int SOCKET_BUFFER_BYTES = 256 * 1024 * 1024;
    // Room for the largest coalesced train: a UDP payload is below 64 KiB.
    static constexpr unsigned long MAX_TRAIN = 65536;

private:
    // The unit tests' window on the socket and the counters below.
    friend class VarekIpReceiverPeer;

    enum class Taken { Data, Nothing, Failed };

    void openSocket();
    void askForLargeReceiveBuffer();
    void askForTrains();

    // Receiver thread: one receive call and what follows from it.
    Taken receiveDatagram();
    Taken receiveTrain(std::span<char> overflow);
    // Offers the first n bytes of a datagram whose real length is `length` to the ring; returns
    // the bytes published.
    std::uint64_t offer(std::uint64_t length, std::uint64_t n);
    void countTaken(std::uint64_t datagrams);
    // What a receive call that returned -1 with `error` means; reports a real failure.
    Taken afterFailedReceive(int error);

    std::uint64_t kernelDrops() const;

    UniqueFd m_socket;
    // Whether the thread reads coalesced trains: asked for, and granted by the kernel. Set by the
    // constructor, before the thread starts.
    bool m_receivesTrains = false;
    unsigned short m_boundPort = 0;  // likewise
    std::atomic<std::uint64_t> m_datagramsTaken{0};
    std::atomic<std::uint64_t> m_trainsTaken{0};
    std::atomic<std::uint64_t> m_longestTrain{1};
    std::atomic<std::uint64_t> m_cut{0};
    std::atomic<std::uint64_t> m_cutBytes{0};
    std::atomic<std::uint64_t> m_empty{0};
    std::atomic<std::uint64_t> m_refused{0};
    std::unique_ptr<endpoint> m_endpoint;
};

}  // namespace varek
