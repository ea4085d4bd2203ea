#pragma once

#include "ring/ByteRing.h"
#include "ring/RingMemory.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace varek {

class StreamProducer;
class StreamReader;

// One stream of bytes: the memory of its ring, the ring (ByteRing, whose header is the contract:
// positions, the full rule, what a lagging reader does), its readers and their wake-up. The
// stream's source fills it through the one StreamProducer; each consumer reads it through a
// StreamReader of its own. Nothing else reaches the ring.
// - The owner (the source) constructs it and, before any consumer's thread runs, hands out the
//   producer and the readers.
// - The producer's thread calls only its StreamProducer; a reader's thread only its StreamReader.
// - Any thread may call the status accessors, setByteLimit(), takeFullOccurred() and
//   wakeReaders(); the stream outlives every handle and every thread that uses one.
class ByteStream {
public:
    // `memory` may be null (it could not be had): the stream then has a ring of size 0 that holds
    // nothing. `id` is the source's stream number, as the consumers name themselves after it.
    ByteStream(std::unique_ptr<RingMemory> memory, int id);
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    int id() const { return m_id; }
    // The memory behind the ring, or null; a card's DMA needs its physical range.
    const RingMemory* memory() const { return m_memory.get(); }

    // Owner: the producer's handle, for the source's thread.
    StreamProducer producer();
    // Owner, before the readers' threads start: one more reader, or none once the ring has
    // ByteRing::MAX_READERS. The first call hands out reader 0, which exists from construction.
    std::optional<StreamReader> addReader();
    // Reader 0, the one reader of a single-consumer stream, for its source's own consumer-side
    // calls; its thread is then the one consumer's.
    StreamReader firstReader();

    // Any thread.
    void wakeReaders();
    std::uint64_t bytesReceived() const;
    int wrapCount() const;
    std::uint64_t size() const;
    bool full() const;
    bool fullOccurred() const;
    void resetFullOccurred();
    bool takeFullOccurred();
    // The reader that held the ring when it last became full, or ByteRing::NO_HOLDER.
    int fullHolder() const;
    std::uint64_t fullPercentage();
    std::uint64_t usedBytes();
    void setByteLimit(std::uint64_t bytes);

private:
    friend class StreamProducer;
    friend class StreamReader;

    // A reader's release that moved the tail by n: the space counts as returned to the producer.
    void returned(std::uint64_t n);
    // Producer: the space returned since the last call.
    std::uint64_t takeReturned();

    const std::unique_ptr<RingMemory> m_memory;
    ByteRing m_ring;
    const int m_id;
    // Added by the readers' threads, taken by the producer's: on a line apart from the ring's.
    alignas(ByteRing::CACHE_LINE) std::atomic<std::uint64_t> m_returned{0};
};

}  // namespace varek
