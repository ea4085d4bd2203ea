#pragma once

#include "consumers/DataConsumer.h"
#include "net/UniqueFd.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace varek {

class endpoint;

// Forwards one receiver's ring as UDP datagrams of at most 1024 bytes to one destination over a
// connected socket; port 0, a set-up failure or a failed send make it a pure drain (flushing).
// Main thread: construct, hasError(), start(), bytesHandled(), stop(), delete. run() is the
// consumer thread. Runs of datagrams go out in as few system calls as the kernel allows
// (segmentation offload), with the same sizes, order and bytes as one send per datagram.
class DataSender : public DataConsumer {
public:
    DataSender(std::string host, int port, StreamSource* receiver, std::ostream& log);
    ~DataSender() override;

    int consumerType() override;

    static constexpr std::uint64_t MAX_DATAGRAM = 1024;
    static constexpr std::uint64_t MIN_FULL_CHUNK = 512;
    static constexpr int HOLD_BACK_PASSES = 10;
    // A remainder shorter than MIN_FULL_CHUNK waits this long for more before it goes out alone.
    // Before the ring's end, only until more of the stream has come in behind the end: the span
    // there cannot grow, so a longer wait would only delay it (waiting for ten mebibytes behind
    // the end kept a stream of 200 MB/s up to 50 ms) and, in a small ring, fill the ring.
    static constexpr std::chrono::milliseconds HOLD_BACK{20 * HOLD_BACK_PASSES};
    static constexpr std::uint64_t HOLD_BACK_BYTES = 1;

protected:
    std::uint64_t deliver(std::span<const char> span) override;
    void finish() override;
    std::string threadName() const override;

private:
    // The unit tests' way to the socket and to the fallback without offload.
    friend class DataSenderPeer;

    void connectTo();
    void enableSegmentationOffload();
    void disableSegmentationOffload();
    // Bytes of the run of datagrams the chunking rule cuts from a span of n without waiting.
    static std::uint64_t batchBytes(std::uint64_t n, std::uint64_t maxSegments);
    // Each returns the bytes the kernel took.
    std::uint64_t sendBatch(const char* start, std::uint64_t bytes);
    std::uint64_t sendOne(const char* start, std::uint64_t bytes);
    void reportSendFailure(int error);
    void reportSendFailure(const std::string& text);
    // Some of count messages went out, the one after them did not.
    void reportShortBatch(std::size_t sent, std::size_t count);

    static constexpr std::size_t MESSAGES_PER_CALL = 64;
    static constexpr std::uint64_t SEGMENTS_PER_MESSAGE = 63;

    UniqueFd m_socket;
    std::unique_ptr<endpoint> m_endpoint;
    const std::uint64_t m_maxDatagram = MAX_DATAGRAM;
    bool m_segmentationOffload = false;
    // Consumer thread only: a datagram has gone out (batches wait for it).
    bool m_sentAny = false;
    std::array<struct mmsghdr, MESSAGES_PER_CALL> m_messages{};
    std::array<struct iovec, MESSAGES_PER_CALL> m_vectors{};
};

}  // namespace varek
