#include "ByteRing.h"

#include <algorithm>

namespace varek {

namespace {

constexpr std::uint64_t MARGIN_DIVISOR = 8;

}  // namespace

ByteRing::ByteRing(std::span<char> memory)
    : m_data(memory.data())
    , m_size(memory.size())
    , m_margin(memory.size() / MARGIN_DIVISOR)
{
}

ByteRing::Offsets ByteRing::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_readOffset.load(std::memory_order_relaxed), m_writeOffset.load(std::memory_order_acquire),
            m_full.load(std::memory_order_relaxed)};
}

ByteRing::Writable ByteRing::writable(std::uint64_t max) const
{
    const auto [read, write, full] = snapshot();
    std::uint64_t free = read >= write ? read - write : read - write + m_size;
    if (read == write && !full) {
        free = m_size;
    }
    const std::uint64_t n = std::min(max, free);
    const std::uint64_t toEnd = std::min(n, m_size - write);
    return {{m_data + write, toEnd}, {m_data, n - toEnd}};
}

std::uint64_t ByteRing::advanceWrite(std::uint64_t n)
{
    const std::uint64_t write = m_writeOffset.load(std::memory_order_relaxed);
    // A step that reaches the end counts as a wrap whether or not it is then published.
    if (write + n >= m_size) {
        m_wrapCount.fetch_add(1, std::memory_order_relaxed);
    }
    return (write + n) % m_size;
}

void ByteRing::checkByteLimit()
{
    const std::uint64_t limit = m_byteLimit.load(std::memory_order_relaxed);
    if (limit != 0 && m_bytesReceived.load(std::memory_order_relaxed) >= limit) {
        m_accepting.store(false, std::memory_order_relaxed);
    }
}

std::uint64_t ByteRing::publish(std::uint64_t n)
{
    const std::uint64_t proposed = advanceWrite(n);
    bool published = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (fullCheckLocked(proposed)) {
            m_accepting.store(false, std::memory_order_relaxed);
        }
        if (m_accepting.load(std::memory_order_relaxed) && !m_full.load(std::memory_order_relaxed)) {
            m_writeOffset.store(proposed, std::memory_order_release);
            published = true;
        }
    }
    // The limit looks at the total before this step, so the step that starts at or above it is
    // still counted and nothing after it.
    checkByteLimit();
    if (!published) {
        return 0;
    }
    m_bytesReceived.fetch_add(n, std::memory_order_relaxed);
    return n;
}

bool ByteRing::publishWritten(std::uint64_t n)
{
    const std::uint64_t proposed = advanceWrite(n);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (fullCheckLocked(proposed)) {
            m_accepting.store(false, std::memory_order_relaxed);
        }
        m_writeOffset.store(proposed, std::memory_order_release);
    }
    checkByteLimit();
    m_bytesReceived.fetch_add(n, std::memory_order_relaxed);
    return m_accepting.load(std::memory_order_relaxed);
}

bool ByteRing::fullCheck(std::uint64_t proposedOffset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return fullCheckLocked(proposedOffset);
}

bool ByteRing::fullCheckLocked(std::uint64_t proposedOffset)
{
    const std::uint64_t read = m_readOffset.load(std::memory_order_relaxed);
    const std::uint64_t free = proposedOffset <= read ? read - proposedOffset : read - proposedOffset + m_size;
    if (free >= m_margin) {
        return false;
    }
    const bool justSet = !m_full.load(std::memory_order_relaxed);
    m_full.store(true, std::memory_order_relaxed);
    m_fullOccurred.store(true, std::memory_order_relaxed);
    return justSet;
}

bool ByteRing::limitReached() const
{
    const std::uint64_t limit = m_byteLimit.load(std::memory_order_relaxed);
    return limit != 0 && m_bytesReceived.load(std::memory_order_relaxed) >= limit;
}

bool ByteRing::accepting() const
{
    return m_accepting.load(std::memory_order_relaxed);
}

std::span<char> ByteRing::readable()
{
    const auto [read, write, full] = snapshot();
    std::uint64_t n = 0;
    if (read < write) {
        n = write - read;
    } else if (read != write || full) {
        // The data wraps past the end, or fills the whole ring: the span stops at the end.
        n = m_size - read;
    }
    return {m_data + read, n};
}

char* ByteRing::front() const
{
    return m_data + m_readOffset.load(std::memory_order_relaxed);
}

void ByteRing::release(std::uint64_t n)
{
    if (n == 0) {
        return;
    }
    std::uint64_t newRead = m_readOffset.load(std::memory_order_relaxed) + n;
    if (newRead == m_size) {
        newRead = 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_full.load(std::memory_order_relaxed)) {
        const std::uint64_t write = m_writeOffset.load(std::memory_order_relaxed);
        // Taking all the data up to the write offset frees the whole ring.
        std::uint64_t free = m_size;
        if (newRead != write) {
            free = write <= newRead ? newRead - write : newRead - write + m_size;
        }
        if (free >= m_margin) {
            m_full.store(false, std::memory_order_relaxed);
        }
    }
    // Release: the producer reuses the space only after the consumer is done with its bytes.
    m_readOffset.store(newRead, std::memory_order_release);
}

bool ByteRing::hasData() const
{
    return m_writeOffset.load(std::memory_order_relaxed) != m_readOffset.load(std::memory_order_relaxed) ||
           m_full.load(std::memory_order_relaxed);
}

bool ByteRing::full() const
{
    return m_full.load(std::memory_order_relaxed);
}

bool ByteRing::fullOccurred() const
{
    return m_fullOccurred.load(std::memory_order_relaxed);
}

void ByteRing::resetFullOccurred()
{
    m_fullOccurred.store(false, std::memory_order_relaxed);
}

std::uint64_t ByteRing::bytesReceived() const
{
    return m_bytesReceived.load(std::memory_order_relaxed);
}

int ByteRing::wrapCount() const
{
    return m_wrapCount.load(std::memory_order_relaxed);
}

std::uint64_t ByteRing::fullPercentage()
{
    if (m_size == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint64_t read = m_readOffset.load(std::memory_order_relaxed);
    const std::uint64_t write = m_writeOffset.load(std::memory_order_relaxed);
    std::uint64_t used = 0;
    if (read == write) {
        used = m_full.load(std::memory_order_relaxed) ? m_size : 0;
    } else if (read < write) {
        used = write - read;
    } else {
        used = m_size - read + write;
    }
    return (used * 100 + m_size / 2) / m_size;
}

void ByteRing::setByteLimit(std::uint64_t bytes)
{
    m_byteLimit.store(bytes, std::memory_order_relaxed);
}

}  // namespace varek
