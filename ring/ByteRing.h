#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "net/ThreadAnnotations.h"

namespace varek {

// A byte ring for one producer thread and up to MAX_READERS consumer threads, each consumer
// reading every byte (none is skipped for any of them), with status readable from any thread. This
// header is the ring's contract; ByteStream owns a ring with its memory and hands out the only ways
// to it (StreamProducer for the producer's thread, StreamReader for each consumer's), and every
// rule below holds through them.
//
// Positions. The producer's write position and every reader's read position are monotonic
// 64-bit byte counts since the start; the offset in the memory is the position modulo the size.
// A reader's data is the bytes from its read position up to the write position. The tail is the
// slowest reader's position: the bytes before it belong to no reader and are free for the
// producer. write - tail never exceeds the size, so "empty" (write == tail) and "whole ring
// holds data" (write - tail == size) cannot be confused. The write position and each reader's
// position live on cache lines of their own, so that a reader moving its position does not take
// the line that the producer and the other readers read.
//
// Synchronisation: one design, a mutex. m_mutex guards the write position, every read position
// and the full flag; every move of a position, and every snapshot that a thread then touches
// bytes by, happens under it. The mutex's acquire and release are what order the bytes: the
// producer's stores to free space happen before its unlock after moving the write position, and a
// reader's lock before it reads the write position; a reader's last load of released bytes happens
// before its unlock after moving its read position, and the producer's lock before it computes
// free space. The positions are atomics only so that status readers and hasData() may peek without
// the lock (relaxed loads: a peek is a hint, never a licence to touch bytes). The lock is held for
// a few loads and stores, never across a call out.
//
// Full, the one rule (leavesMargin() decides it, every publish and release asks it). A publish
// that would leave less than the margin (one eighth of the size) free in front of the tail sets
// the full flag and the full-occurred flag, and records which reader stood at the tail: the one
// that held the ring. The first such publish also stops the ring taking data for good
// (accepting() turns false): the stream ends, whatever its readers do later. A release that moves
// the tail so that at least the margin is free clears the full flag; only the slowest reader's
// releases can. The full-occurred flag stays until takeFullOccurred() or resetFullOccurred().
// What a full ring means for the run (the other streams stop too, unless the run is a debug run)
// is the pipeline's, which reads the full-occurred flag; nothing else decides fullness.
//
// A reader that lags. The ring itself knows one policy: a lagging reader holds the tail, the
// producer's free space shrinks, and the full rule above ends the stream. The consumer's loop
// (DataConsumer) applies the others through the same calls: under "hold" it releases only what
// it delivered, so the full rule applies as above; under "drop" it releases at once what its
// destination refused, counted as dropped; under "detach", once its unread data exceeds a share of
// the ring that lies well below where the full rule applies, it releases everything unread at
// once, counted as undelivered, so that the tail moves on before the ring can fill. No policy lets the producer
// overwrite bytes a reader has not released.
//
// Producer (the producer thread only; NOT safe for several producers):
//   writable(max)  Free space in front of the write position, at most max bytes, as up to two
//                  spans (the second one continues at the start of the ring). The producer may
//                  write there before publishing; no reader looks at it.
//   publish(n)     Makes the next n written bytes visible to every reader, unless the ring is full
//                  or no longer accepting: then the bytes are dropped and will be overwritten.
//                  Records written back to back (a batch of datagrams) are published with one
//                  call each, in order; the rules then apply record by record.
//   publishWhole(n)  Publishes records written back to back, n bytes in all, in one step when that
//                  ends as publishing them one by one would: the ring accepts, is not full, keeps
//                  the margin free after them and is not within n bytes of its byte limit.
//                  Otherwise it changes nothing and returns false; the records then go one by one.
//   publishWritten(n)  For bytes a device has already written: published even into a full ring.
//   fullCheck(offset)  The full rule alone, for a proposed write offset in the memory.
// Readers (reader r's consumer thread only, for its own r):
//   readable(r, skip)  Reader r's data from `skip` bytes past its read position (skip never
//                  exceeds unread(r)) up to the write position or the end of the memory, whichever
//                  comes first: a reader whose destination still holds the bytes before it reads
//                  on behind them. The reader touches bytes only within the spans it was given and
//                  has not released. front(r) is the start of the span at the read position, for
//                  a reader that has already asked for it.
//   release(r, n)  Reader r is done with n bytes from its read position (n never exceeds the last
//                  readable(r) size). Returns how far the tail moved: the bytes that went back to
//                  the producer with this call.
//   unread(r)      All of reader r's data, wrapped or not: the write position less its read position.
//   waitForData(r, have, until)  Sleeps until reader r has more than `have` bytes unread, until
//                  wakeReaders() is called, or until `until`, whichever comes first; it may also
//                  return early for nothing, so the caller looks again. The producer pays for the
//                  wake-up only while a reader sleeps: every publish does one atomic
//                  read-modify-write, and takes the wake-up's lock only when a sleeping reader's
//                  wish is met.
// Owner, before any reader's thread runs (the producer may run already): addReader().
// Any thread: the status accessors, hasData(), holdsData(), setByteLimit(), takeFullOccurred(),
// resetFullOccurred(), wakeReaders() (the run changed: every sleeping reader looks again).
// Counters have a single writer and are read whole.
class ByteRing {
public:
    // Up to two pieces of free space: the second continues at the start of the ring.
    struct Writable {
        std::span<char> first;
        std::span<char> second;
        std::uint64_t size() const { return first.size() + second.size(); }
    };

    static constexpr int MAX_READERS = 8;
    // The destructive interference size of the machines we run on; the standard library's
    // constant differs between compiler flags, and a layout must not.
    static constexpr std::size_t CACHE_LINE = 64;
    // fullHolder() before the ring has ever been full.
    static constexpr int NO_HOLDER = -1;

    // An empty memory span gives a ring of size 0 that holds nothing; the producer calls nothing.
    explicit ByteRing(std::span<char> memory);
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;

    // Owner only, before the readers' threads start. Reader 0 exists from construction, so that a
    // ring nobody reads fills as one with an idle reader does; the first call hands it out, each
    // later call adds a reader at the tail. Returns -1 once MAX_READERS readers exist.
    int addReader();
    int readers() const;

    // Producer thread only.
    Writable writable(std::uint64_t max) const;
    std::uint64_t publish(std::uint64_t n);
    bool publishWhole(std::uint64_t n);
    bool publishWritten(std::uint64_t n);
    // The full rule alone, for a proposed write offset in the memory: true only when it has just
    // set the full flag; sets the full-occurred flag whenever too little would stay free.
    bool fullCheck(std::uint64_t proposedOffset);
    // Whether the ring still takes data; cleared for good by the first full or the byte limit.
    bool accepting() const;

    // Reader `reader`'s thread only.
    std::span<char> readable(int reader = 0, std::uint64_t skip = 0);
    char* front(int reader = 0) const;
    std::uint64_t release(int reader, std::uint64_t n);
    std::uint64_t unread(int reader) const;
    void waitForData(int reader, std::uint64_t have, std::chrono::steady_clock::time_point until);

    // Any thread.
    void wakeReaders();

    // Any thread.
    // Whether reader `reader` has data to read.
    bool hasData(int reader = 0) const;
    // Whether any reader still holds data: the producer has not got all its space back.
    bool holdsData() const;
    bool full() const;
    bool fullOccurred() const;
    void resetFullOccurred();
    // Clears the full-occurred flag and says whether it was set, in one step, so that a full that
    // comes between a look and a reset is not lost.
    bool takeFullOccurred();
    // The reader that stood at the tail when the ring last became full, or NO_HOLDER.
    int fullHolder() const;
    std::uint64_t bytesReceived() const;
    int wrapCount() const;
    std::uint64_t size() const { return m_size; }
    std::uint64_t margin() const { return m_margin; }
    // Occupancy seen from the slowest reader, in bytes.
    std::uint64_t usedBytes();
    // The same in percent, rounded to the nearest with halves up.
    std::uint64_t fullPercentage();
    // Limit on the bytes received, 0 for none: the publish that starts at or above it is the last.
    void setByteLimit(std::uint64_t bytes);
    // Whether the bytes received have reached a set limit (never, without one).
    bool limitReached() const;

private:
    // A position with a cache line to itself.
    struct alignas(CACHE_LINE) WritePosition {
        std::atomic<std::uint64_t> at{0};
    };
    // A reader's position and its wake-up wish, both written by the reader's thread alone, on a
    // cache line of their own.
    struct alignas(CACHE_LINE) ReaderSlot {
        std::atomic<std::uint64_t> read{0};
        // The write position at which the reader wants to be woken; NOT_WAITING while it is awake.
        std::atomic<std::uint64_t> wakeAt;
    };
    static_assert(sizeof(WritePosition) == CACHE_LINE && alignof(WritePosition) == CACHE_LINE);
    static_assert(sizeof(ReaderSlot) == CACHE_LINE && alignof(ReaderSlot) == CACHE_LINE);

    // The full rule's one test: whether `free` bytes in front of the tail keep the margin free.
    bool leavesMargin(std::uint64_t free) const { return free >= m_margin; }
    // Under m_mutex: free space if the write position were `proposed`; negative values clamp to 0.
    std::uint64_t freeBefore(std::uint64_t proposed) const VAREK_REQUIRES(m_mutex);
    bool fullCheckLocked(std::uint64_t free) VAREK_REQUIRES(m_mutex);
    // Under m_mutex: the slowest reader's position, and which reader that is (the first of equals).
    std::uint64_t slowestLocked() const VAREK_REQUIRES(m_mutex);
    int slowestReaderLocked() const VAREK_REQUIRES(m_mutex);
    // Counts a wrap if a step of n bytes from write position `write` reaches the end.
    void countWrap(std::uint64_t write, std::uint64_t n);
    void checkByteLimit();
    // Producer, after a move of the write position: wakes the sleeping readers whose wish it met.
    void wakeSleepers();

    char* const m_data;
    const std::uint64_t m_size;
    const std::uint64_t m_margin;

    mutable Mutex m_mutex;
    // Guarded by m_mutex (written only under it; peeked at relaxed without it).
    WritePosition m_write;                          // moved by the producer
    std::array<ReaderSlot, MAX_READERS> m_readers;  // m_readers[r].read moved by reader r
    std::atomic<std::uint64_t> m_tail{0};           // the slowest of the readers' positions
    std::atomic<bool> m_full{false};                // set by the producer, cleared by the slowest reader
    std::atomic<int> m_fullHolder{NO_HOLDER};       // set with m_full
    int m_readerCount VAREK_GUARDED_BY(m_mutex) = 1;
    bool m_readerZeroTaken VAREK_GUARDED_BY(m_mutex) = false;

    std::atomic<bool> m_fullOccurred{false};  // set by the producer, cleared by the status reader
    std::atomic<bool> m_accepting{true};      // producer only writes it
    std::atomic<std::uint64_t> m_bytesReceived{0};
    std::atomic<int> m_wrapCount{0};
    std::atomic<std::uint64_t> m_byteLimit{0};

    // The wake-up, in the manner of a signaler that is rung only when someone listens. A reader
    // about to sleep stores the write position it waits for, counts itself in m_sleepers and then
    // looks at the write position once more; the producer moves the write position and then looks
    // at m_sleepers. Both reach m_sleepers by a read-modify-write, so whichever comes second sees
    // what the first did before it: a reader that counts itself later sees the new position, a
    // producer that looks later sees the sleeper and its wish.
    // m_wakeLock guards nothing but the sleep itself: a notify under it cannot fall between a
    // reader's last look and its wait.
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::atomic<int> m_sleepers{0};
    // Moved by wakeReaders(), so that a sleeper sees the run change.
    std::atomic<std::uint64_t> m_wakeCalls{0};
};

}  // namespace varek
