#pragma once

#include "net/Status.h"
#include "ring/ByteStream.h"
#include "ring/RingMemory.h"
#include "ring/StreamProducer.h"
#include "ring/StreamReader.h"
#include "ring/StreamSource.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace varek {

class ContiguousSegment;

// Base of every data source: one stream (ByteStream, whose ring's header states the
// producer/consumer contract) and one thread that fills it through the stream's producer handle.
// - The owner (main thread) constructs, checks hasError(), calls start(), stop() and deletes.
// - The receiver thread runs run() and is the stream's only producer (through producer()).
// - Consumers take readers of the stream (StreamSource::stream()) before their threads start.
//   hasData(), bytesAvailable(), data() and updateBytesConsumed() are the consumer side of a
//   single-consumer stream, through reader 0, for the one thread that consumes it.
// - Any thread may read the status accessors.
class VarekReceiver : public StreamSource {
public:
    // What a stream lost on its way into the ring, for a source that can tell.
    struct Loss {
        // What the kernel dropped, counted in the pieces it queues: a datagram, or a whole
        // coalesced train of them. Their bytes are not known.
        std::uint64_t kernelDropped = 0;
        // Datagrams in the longest train read so far (1 until a coalesced one came): a dropped
        // piece held at most this many, assuming the sender's trains kept their length.
        std::uint64_t longestTrain = 1;
        std::uint64_t cut = 0;
        std::uint64_t cutBytes = 0;
        std::uint64_t empty = 0;
        // Datagrams read after FULL stopped the ring taking data.
        std::uint64_t refused = 0;
        bool any() const { return kernelDropped != 0 || cut != 0 || empty != 0 || refused != 0; }
    };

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

    virtual std::string errorString();
    virtual void addToErrorString(const char* text);
    virtual void addToErrorString(const std::string& text);
    virtual void clearErrorString();
    virtual bool hasError();
    virtual std::string debugString();
    virtual void setUseInterrupt(bool on);
    virtual int id();
    // Any thread: what the stream lost on its way in so far; none for a source that cannot tell.
    virtual std::optional<Loss> lossRecord() const;

    // Consumer thread of a single-consumer stream. data() is the start of the span whose length
    // the last bytesAvailable() gave.
    bool hasData() const;
    std::uint64_t bytesAvailable();
    char* data() const;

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
    // Ok until the receiver's thread ends on an error; then that error, already reported with a
    // "### " line, its text after the receiver's name as the line has it.
    Status streamStatus() const;

    static constexpr std::uint64_t DEFAULT_BUFFER_SIZE = 1073741824ULL;

protected:
    // Receiver thread: the full check for a proposed write offset. True only when it has just
    // set the full flag; sets the full-occurred flag whenever too little would stay free.
    bool almostFullCheck(unsigned long proposedOffset);
    // The receiver thread's way into the stream.
    StreamProducer& producer() { return m_producer; }
    const StreamProducer& producer() const { return m_producer; }
    // The ring's memory when it is a contiguous driver segment; null for heap memory.
    const ContiguousSegment* contiguousSegment() const;
    // Receiver thread: reports "### <name>: " and the failure's text, keeps the first failure for
    // streamStatus() and ends the run flag.
    void failStream(const Status& failure);

    std::atomic<bool> m_running{true};
    std::ostream& m_log;
    std::string m_name{"VarekReceiver"};

private:
    // The ring's memory: a contiguous driver segment when the driver gives one, else the heap;
    // null when neither can give `size` bytes. Constructor only.
    std::unique_ptr<RingMemory> cmemAllocate(unsigned long size, int id);
    // Makes the stream, on memory of `size` bytes if there is any, and returns its producer.
    StreamProducer makeStream(unsigned long size, int id);

    const int m_id;
    // Set with a release once m_failure holds the thread's first failure, so that a thread that
    // sees it set with an acquire may read m_failure, which is never written again.
    std::atomic<bool> m_streamFailed{false};
    Status m_failure;
    std::string m_errorText;
    StreamProducer m_producer;
    StreamReader m_firstReader;
    std::thread m_thread;
};

}  // namespace varek
