#pragma once

#include "VarekReceiver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>

namespace varek::test {

// A receiver whose ring the test drives directly: it sets offsets, runs the full check and acts
// as the producer from the test thread. produce() follows the producers' publish rule.
class RingProbe : public VarekReceiver {
public:
    RingProbe(unsigned long size, int id, std::ostream& log) : VarekReceiver(size, id, log) {}

    void setOffsets(std::uint64_t read, std::uint64_t write, bool full)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readOffset_ = read;
        writeOffset_ = write;
        full_ = full;
    }
    std::uint64_t readOffset() const { return readOffset_; }
    std::uint64_t writeOffset() const { return writeOffset_; }
    std::uint64_t margin() const { return margin_; }
    std::uint64_t physicalStart() const { return physStart_; }
    char* buffer() const { return buffer_; }

    bool check(std::uint64_t proposed)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return almostFullCheck(proposed);
    }

    // Copies n bytes in at the write offset, wrapping at the end, and publishes them unless the
    // ring would become full (the producers' rule). Bytes that do not fit in the free space are
    // not copied at all. Returns whether they were published.
    bool produce(const char* bytes, std::uint64_t n)
    {
        const std::uint64_t write = writeOffset_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool empty = write == readOffset_ && !full_;
            if (n > (empty ? size_ : freeSpaceFrom(write))) {
                return false;
            }
        }
        const std::uint64_t first = std::min(n, size_ - write);
        std::memcpy(buffer_ + write, bytes, first);
        std::memcpy(buffer_, bytes + first, n - first);
        std::lock_guard<std::mutex> lock(mutex_);
        if (almostFullCheck((write + n) % size_) || full_) {
            return false;
        }
        writeOffset_ = (write + n) % size_;
        bytesReceived_ += n;
        return true;
    }
};

} // namespace varek::test
