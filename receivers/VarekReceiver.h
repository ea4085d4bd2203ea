#pragma once

#include "CmemRequest.h"
#include "UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace varek {

// Base of every data source: a single-producer/single-consumer byte ring plus one thread.
//
// Contract:
// - The owner (main thread) constructs, checks hasError(), calls start(), stop() and deletes.
// - The receiver thread (run) is the only producer: it writes bytes past the write offset and
//   publishes them by moving the write offset under mutex_ together with almostFullCheck().
// - Exactly one consumer thread calls hasData(), bytesAvailable(), data() and
//   updateBytesConsumed(); only it moves the read offset and clears the full flag (under mutex_).
// - Any thread may read the status accessors; each value has a single writer and is atomic.
// A span from bytesAvailable() never crosses the end of the buffer. "Full" means a publish would
// leave less than one eighth of the buffer free; with the full flag set, equal offsets mean the
// whole buffer holds data. mutex_ is held only for a few loads and stores, never across a call out.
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

    virtual std::string errorString();
    virtual void addToErrorString(const char* text);
    virtual void addToErrorString(const std::string& text);
    virtual void clearErrorString();
    virtual bool hasError();
    virtual std::string debugString();
    virtual void setUseInterrupt(bool on);
    virtual int id();

    // Consumer side.
    bool hasData() const;
    std::uint64_t bytesAvailable();
    char* data() const;

    // Status and control.
    bool bufferFull() const;
    bool bufferFullOccurred() const;
    void resetBufferFullOccurred();
    std::uint64_t bytesReceived() const;
    int bufferWrapCount() const;
    std::uint64_t bufferSize() const;
    std::uint64_t bufferFullPercentage();
    void setBytesToDaq(unsigned long bytes);
    // Any thread: the receiver's thread ended on an error, already reported with a "### " line.
    bool streamFailed() const;

    static constexpr std::uint64_t DEFAULT_BUFFER_SIZE = 1073741824ULL;

protected:
    // Full check for a proposed write offset; the caller holds mutex_. Returns true only when it
    // has just set the full flag; sets the full-occurred flag whenever too little space is free.
    bool almostFullCheck(unsigned long proposedOffset);
    // Free bytes seen from position p (read offset - p, modulo the size; 0 when equal).
    std::uint64_t freeSpaceFrom(std::uint64_t p) const;
    // Receiver thread: reports "### <name>: text", marks the stream failed and ends the run flag.
    void failStream(const std::string& text);

    std::mutex mutex_;
    std::atomic<bool> running_{true};
    std::atomic<bool> streamFailed_{false};
    std::ostream& log_;
    int id_;
    std::atomic<std::uint64_t> bytesReceived_{0};
    std::atomic<int> wrapCount_{0};
    std::string errorText_;
    std::string name_{"VarekReceiver"};
    std::uint64_t size_ = 0;
    std::atomic<std::uint64_t> writeOffset_{0};
    std::atomic<std::uint64_t> readOffset_{0};
    std::uint64_t margin_ = 0;
    std::atomic<bool> full_{false};
    std::atomic<bool> fullOccurred_{false};
    const bool stopOnFull_ = true;
    std::atomic<std::uint64_t> bytesToDaq_{0};
    char* buffer_ = nullptr;

    // Contiguous driver memory: descriptor of /dev/cmem_rcc (invalid for heap memory), the request
    // record for the segment's lifetime, and the segment's physical range (0 for heap memory).
    UniqueFd cmemFd_;
    CmemRequest cmemRequest_;
    std::uint64_t physStart_ = 0;
    std::uint64_t physEnd_ = 0;

private:
    char* cmemAllocate(unsigned long size, int id);
    void cmemDeallocate(char* buffer);
    char* cmemDriverAllocate(unsigned long size, int id);
    char* heapAllocate(unsigned long size);

    std::thread thread_;
};

} // namespace varek
