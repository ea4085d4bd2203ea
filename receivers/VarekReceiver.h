#pragma once

#include "ByteRing.h"
#include "RingMemory.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace varek {

class ContiguousSegment;

// Base of every data source: one byte ring (ByteRing, whose header states the producer/consumer
// contract) and one thread that fills it.
// - The owner (main thread) constructs, checks hasError(), calls start(), stop() and deletes.
// - The receiver thread runs run() and is the ring's only producer (through ring()).
// - Each consumer takes a reader of the ring with addConsumer() before its thread starts, and
//   its thread alone calls hasData(), bytesAvailable(), data() and updateBytesConsumed() with that
//   reader. The forms without a reader are reader 0, the one consumer of a single-consumer stream.
// - Any thread may read the status accessors.
class VarekReceiver {
public:
    VarekReceiver(unsigned long size, int id, std::ostream& log);
    virtual ~VarekReceiver();
    VarekReceiver(const VarekReceiver&) = delete;
    VarekReceiver& operator=(const VarekReceiver&) = delete;

    // Main thread. A second start() is harmless; a stopped receiver never runs again.
    virtual void start();
    virtual void stop();
    // The receiver thread's body; the base publishes 64 KiB every 400 ms without writing data.
    virtual void run();

    // Consumer thread: the consumer is done with n bytes from the read offset
    // (n never exceeds the last bytesAvailable()).
    virtual void updateBytesConsumed(unsigned long n);
    void updateBytesConsumed(int reader, unsigned long n);

    virtual std::string errorString();
    virtual void addToErrorString(const char* text);
    virtual void addToErrorString(const std::string& text);
    virtual void clearErrorString();
    virtual bool hasError();
    virtual std::string debugString();
    virtual void setUseInterrupt(bool on);
    virtual int id();

    // Owner, before the consumer's thread starts: a reader of the ring for one more consumer, or
    // -1 when the ring has as many as it can take.
    int addConsumer();
    // Consumer thread: the ring's consumer side. data() is the start of the span whose length
    // the last bytesAvailable() gave.
    bool hasData(int reader = 0) const;
    std::uint64_t bytesAvailable(int reader = 0);
    char* data(int reader = 0) const;
    // All of the reader's unread data, wrapped or not.
    std::uint64_t bytesUnread(int reader) const;
    // Sleeps until the reader has more than `have` bytes unread, wakeConsumers() is called or
    // `until` passes; it may return early, so the caller looks again (ByteRing::waitForData).
    void waitForData(int reader, std::uint64_t have, std::chrono::steady_clock::time_point until);
    // Any thread: every consumer asleep on the ring looks again (its run changed).
    void wakeConsumers();

    // Status and control, any thread.
    bool bufferFull() const;
    bool bufferFullOccurred() const;
    void resetBufferFullOccurred();
    std::uint64_t bytesReceived() const;
    int bufferWrapCount() const;
    std::uint64_t bufferSize() const;
    std::uint64_t bufferFullPercentage();
    std::uint64_t bufferUsedBytes();
    void setBytesToDaq(unsigned long bytes);
    // The receiver's thread ended on an error, already reported with a "### " line.
    bool streamFailed() const;
    // That error's text once streamFailed() is true, else "".
    std::string failureText() const;

    static constexpr std::uint64_t DEFAULT_BUFFER_SIZE = 1073741824ULL;

protected:
    // Receiver thread: the full check for a proposed write offset. True only when it has just
    // set the full flag; sets the full-occurred flag whenever too little would stay free.
    bool almostFullCheck(unsigned long proposedOffset);
    // The ring, for the receiver thread's producer side.
    ByteRing& ring() { return m_ring; }
    const ByteRing& ring() const { return m_ring; }
    // The ring's memory when it is a contiguous driver segment; null for heap memory.
    const ContiguousSegment* contiguousSegment() const;
    // Receiver thread: reports "### <name>: text", marks the stream failed and ends the run flag.
    void failStream(const std::string& text);
    // A consumer's thread: n bytes went back to the producer, now that the slowest consumer is
    // done with them. The PCIe receiver hands them on to the card.
    virtual void spaceReturned(std::uint64_t n);

    std::atomic<bool> m_running{true};
    std::ostream& m_log;
    std::string m_name{"VarekReceiver"};

private:
    // Obtain and release the ring's memory: a contiguous driver segment when the driver gives
    // one, else the heap. Constructor and destructor only.
    char* cmemAllocate(unsigned long size, int id);
    void cmemDeallocate(char* buffer);
    std::span<char> allocateRing(unsigned long size, int id);

    const int m_id;
    std::atomic<bool> m_streamFailed{false};
    // Written once by the receiver thread before m_streamFailed is released, read after it.
    std::string m_failureText;
    std::string m_errorText;
    std::unique_ptr<RingMemory> m_memory;
    ByteRing m_ring;
    std::thread m_thread;
};

}  // namespace varek
