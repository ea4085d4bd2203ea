#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

namespace varek {

// A byte ring for one producer thread and one consumer thread, with status readable from any
// thread. It holds the rules of the ring and nothing else: the memory belongs to its owner and
// must outlive it.
//
// Offsets. The data is the bytes from the read offset forward, wrapping at the end, up to the
// write offset. Only the producer moves the write offset and only the consumer moves the read
// offset; each move happens under m_mutex together with the full flag it implies.
//
// Full. A publish that would leave less than the margin (one eighth of the size) free in front
// of the read offset sets the full flag and the full-occurred flag; the first such publish also
// stops the ring taking data for good (accepting() turns false). With the full flag clear, equal
// offsets mean an empty ring; with it set, equal offsets mean the whole ring holds data. The
// consumer clears the full flag once it has freed at least the margin. The full-occurred flag
// stays until resetFullOccurred().
//
// Producer (the producer thread only; NOT safe for several producers):
//   writable(max)  Free space in front of the write offset, at most max bytes, as up to two spans
//                  (the second one continues at the start of the ring). The producer may write
//                  there before publishing; the consumer does not look at it.
//   publish(n)     Makes the next n written bytes visible to the consumer with a store-release of
//                  the write offset, unless the ring is full or no longer accepting: then the
//                  bytes are dropped and will be overwritten. Records written back to back (a
//                  batch of datagrams) are published with one call each, in order; the rules
//                  then apply record by record.
//   publishWritten(n)  For bytes a device has already written: published even into a full ring.
// Consumer (the consumer thread only):
//   readable()     The data from the read offset up to the write offset or the end of the ring,
//                  whichever comes first. It acquires the write offset: the consumer touches
//                  bytes only within the span it returned. front() is the span's start, for a
//                  consumer that has already asked for the span.
//   release(n)     The consumer is done with n bytes from the read offset (n never exceeds the
//                  last readable() size); the space goes back to the producer.
// Any thread: the status accessors, hasData(), setByteLimit(), resetFullOccurred(). Counters
// have a single writer and are read whole.
class ByteRing {
public:
    // Up to two pieces of free space: the second continues at the start of the ring.
    struct Writable {
        std::span<char> first;
        std::span<char> second;
        std::uint64_t size() const { return first.size() + second.size(); }
    };

    // An empty memory span gives a ring of size 0 that holds nothing; the producer calls nothing.
    explicit ByteRing(std::span<char> memory);
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;

    // Producer thread only.
    Writable writable(std::uint64_t max) const;
    std::uint64_t publish(std::uint64_t n);
    bool publishWritten(std::uint64_t n);
    // The full rule alone, for a proposed write offset: true only when it has just set the full
    // flag; sets the full-occurred flag whenever too little would stay free.
    bool fullCheck(std::uint64_t proposedOffset);
    // Whether the ring still takes data; cleared for good by the first full or the byte limit.
    bool accepting() const;

    // Consumer thread only.
    std::span<char> readable();
    char* front() const;
    void release(std::uint64_t n);

    // Any thread.
    bool hasData() const;
    bool full() const;
    bool fullOccurred() const;
    void resetFullOccurred();
    std::uint64_t bytesReceived() const;
    int wrapCount() const;
    std::uint64_t size() const { return m_size; }
    std::uint64_t margin() const { return m_margin; }
    // Occupancy in percent, rounded to the nearest with halves up.
    std::uint64_t fullPercentage();
    // Limit on the bytes received, 0 for none: the publish that starts at or above it is the last.
    void setByteLimit(std::uint64_t bytes);
    // Whether the bytes received have reached a set limit (never, without one).
    bool limitReached() const;

private:
    struct Offsets {
        std::uint64_t read;
        std::uint64_t write;
        bool full;
    };
    // Both offsets and the full flag as they stood together. The write offset is acquired, so a
    // consumer may read the bytes it covers.
    Offsets snapshot() const;
    bool fullCheckLocked(std::uint64_t proposedOffset);
    std::uint64_t advanceWrite(std::uint64_t n);
    void checkByteLimit();

    char* const m_data;
    const std::uint64_t m_size;
    const std::uint64_t m_margin;

    // Guards the moves of both offsets together with the full flag, and the consumer's snapshot
    // of them: a consumer never sees a moved offset with a stale full flag, or the reverse.
    // Held for a few loads and stores only.
    mutable std::mutex m_mutex;
    std::atomic<std::uint64_t> m_writeOffset{0};  // written by the producer under m_mutex
    std::atomic<std::uint64_t> m_readOffset{0};   // written by the consumer under m_mutex
    std::atomic<bool> m_full{false};              // set by the producer, cleared by the consumer, under m_mutex

    std::atomic<bool> m_fullOccurred{false};  // set by the producer, cleared by the status reader
    std::atomic<bool> m_accepting{true};      // producer only writes it
    std::atomic<std::uint64_t> m_bytesReceived{0};
    std::atomic<int> m_wrapCount{0};
    std::atomic<std::uint64_t> m_byteLimit{0};
};

}  // namespace varek
