/*
 * Moves positions over a block of memory that the ring does not own. Bytes pass from writable()
 * through one of the publish calls to readable(), and release() gives their space back by
 * recomputing the tail as the minimum of the read positions. The publish calls measure the space
 * left after the step before they move the write position, and wake sleeping readers after it.
 * Waiting uses a lock of its own, apart from the mutex that guards the positions.
 */
#include "ring/ByteRing.h"

#include <algorithm>
#include <limits>

namespace varek {

namespace {

// The division rounds down: 1000 bytes give a margin of 125, and so do 1004.
constexpr std::uint64_t MARGIN_DIVISOR = 8;
// The largest value, so that the test wakeAt <= write in wakeSleepers() fails for a reader that is
// awake, with no separate flag.
constexpr std::uint64_t NOT_WAITING = std::numeric_limits<std::uint64_t>::max();

}  // namespace

ByteRing::ByteRing(std::span<char> memory)
    : m_data(memory.data())
    , m_size(memory.size())
    , m_margin(memory.size() / MARGIN_DIVISOR)
{
    // A slot left at 0 would look like a wish already met in wakeSleepers().
    for (auto& slot : m_readers) {
        slot.wakeAt.store(NOT_WAITING, std::memory_order_relaxed);
    }
}

int ByteRing::addReader()
{
    MutexLock lock(m_mutex);
    // Reader 0 is already in m_readerCount, which starts at 1, so handing it out leaves the count
    // alone. Eight calls return 0 to 7 and the ninth returns -1.
    if (!m_readerZeroTaken) {
        m_readerZeroTaken = true;
        return 0;
    }
    if (m_readerCount == MAX_READERS) {
        return -1;
    }
    // A reader added later starts where the slowest stands: it sees every byte no reader has
    // released yet, and the tail does not move back.
    m_readers[static_cast<std::size_t>(m_readerCount)].read.store(m_tail.load(std::memory_order_relaxed),
                                                                  std::memory_order_relaxed);
    return m_readerCount++;
}

int ByteRing::readers() const
{
    MutexLock lock(m_mutex);
    return m_readerCount;
}

std::uint64_t ByteRing::freeBefore(std::uint64_t proposed) const
{
    const std::uint64_t used = proposed - m_tail.load(std::memory_order_relaxed);
    // Without the clamp the unsigned subtraction would wrap to a huge value and pass the margin
    // test. With size 800 and tail 1000, a proposal of 1700 leaves 100 and one of 1900 leaves 0.
    return used >= m_size ? 0 : m_size - used;
}

std::uint64_t ByteRing::slowestLocked() const
{
    std::uint64_t slowest = m_readers[0].read.load(std::memory_order_relaxed);
    for (int r = 1; r < m_readerCount; ++r) {
        slowest = std::min(slowest, m_readers[static_cast<std::size_t>(r)].read.load(std::memory_order_relaxed));
    }
    return slowest;
}

int ByteRing::slowestReaderLocked() const
{
    int slowest = 0;
    for (int r = 1; r < m_readerCount; ++r) {
        if (m_readers[static_cast<std::size_t>(r)].read.load(std::memory_order_relaxed) <
            m_readers[static_cast<std::size_t>(slowest)].read.load(std::memory_order_relaxed)) {
            slowest = r;
        }
    }
    return slowest;
}

ByteRing::Writable ByteRing::writable(std::uint64_t max) const
{
    if (m_size == 0) {
        return {};
    }
    std::uint64_t write = 0;
    std::uint64_t free = 0;
    {
        MutexLock lock(m_mutex);
        // The snapshot stays usable after the unlock: only the producer, which is the caller,
        // moves the write position, and a release can only add free space.
        write = m_write.at.load(std::memory_order_relaxed);
        free = freeBefore(write);
    }
    const std::uint64_t offset = write % m_size;
    const std::uint64_t n = std::min(max, free);
    // With size 800, write 1500 and tail 900, 200 bytes are free from offset 700. A max of 150
    // then gives 100 bytes up to the end and 50 at the start.
    const std::uint64_t toEnd = std::min(n, m_size - offset);
    return {{m_data + offset, toEnd}, {m_data, n - toEnd}};
}

void ByteRing::countWrap(std::uint64_t write, std::uint64_t n)
{
    // A step that reaches the end counts as a wrap whether or not it is then published.
    if (m_size != 0 && write % m_size + n >= m_size) {
        m_wrapCount.fetch_add(1, std::memory_order_relaxed);
    }
}

void ByteRing::checkByteLimit()
{
    const std::uint64_t limit = m_byteLimit.load(std::memory_order_relaxed);
    // With a limit of 1000 and steps of 400, the checks see 0, 400, 800 and 1200. The fourth step
    // ends acceptance but still counts, giving 1600, and the fifth is refused.
    if (limit != 0 && m_bytesReceived.load(std::memory_order_relaxed) >= limit) {
        m_accepting.store(false, std::memory_order_relaxed);
    }
}

std::uint64_t ByteRing::publish(std::uint64_t n)
{
    countWrap(m_write.at.load(std::memory_order_relaxed), n);
    bool published = false;
    {
        MutexLock lock(m_mutex);
        const std::uint64_t proposed = m_write.at.load(std::memory_order_relaxed) + n;
        if (fullCheckLocked(freeBefore(proposed))) {
            m_accepting.store(false, std::memory_order_relaxed);
        }
        // Both flags are needed: fullCheck() can set m_full without ending acceptance, and the
        // byte limit ends acceptance without a full ring. A refused step leaves the write position
        // alone, so writable() offers the same place again.
        if (m_accepting.load(std::memory_order_relaxed) && !m_full.load(std::memory_order_relaxed)) {
            m_write.at.store(proposed, std::memory_order_relaxed);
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
    wakeSleepers();
    return n;
}

bool ByteRing::publishWhole(std::uint64_t n)
{
    // Far from the limit no record would end acceptance; one that would is left to the one-by-one
    // rules, which stop at the record that starts at or above it.
    const std::uint64_t limit = m_byteLimit.load(std::memory_order_relaxed);
    // With a limit of 1000 and 700 received, 299 bytes may go in one step but 300 may not.
    if (limit != 0 && m_bytesReceived.load(std::memory_order_relaxed) + n >= limit) {
        return false;
    }
    std::uint64_t write = 0;
    {
        MutexLock lock(m_mutex);
        write = m_write.at.load(std::memory_order_relaxed);
        const std::uint64_t proposed = write + n;
        // Free space only shrinks record by record, so if the last record keeps the margin free,
        // every earlier one did.
        if (!m_accepting.load(std::memory_order_relaxed) || m_full.load(std::memory_order_relaxed) ||
            !leavesMargin(freeBefore(proposed))) {
            // The margin was asked through leavesMargin(), not fullCheckLocked(), so a refusal
            // sets no flag and the records can still be published singly.
            return false;
        }
        m_write.at.store(proposed, std::memory_order_relaxed);
    }
    // Of the records, only one can reach the end, since together they are smaller than the ring;
    // it does so if the whole step does.
    countWrap(write, n);
    m_bytesReceived.fetch_add(n, std::memory_order_relaxed);
    wakeSleepers();
    return true;
}

bool ByteRing::publishWritten(std::uint64_t n)
{
    countWrap(m_write.at.load(std::memory_order_relaxed), n);
    {
        MutexLock lock(m_mutex);
        const std::uint64_t proposed = m_write.at.load(std::memory_order_relaxed) + n;
        if (fullCheckLocked(freeBefore(proposed))) {
            m_accepting.store(false, std::memory_order_relaxed);
        }
        // Unlike in publish(), this store does not depend on the flags. The end of acceptance
        // shows only in the return value, which this very step may turn false.
        m_write.at.store(proposed, std::memory_order_relaxed);
    }
    checkByteLimit();
    m_bytesReceived.fetch_add(n, std::memory_order_relaxed);
    wakeSleepers();
    return m_accepting.load(std::memory_order_relaxed);
}

bool ByteRing::fullCheck(std::uint64_t proposedOffset)
{
    MutexLock lock(m_mutex);
    // With size 800 and tail 1000 the read offset is 200. A proposed offset of 150 leaves 50
    // bytes; one of 700 makes the difference wrap below zero, and adding the size brings it to
    // 300.
    const std::uint64_t read = m_size == 0 ? 0 : m_tail.load(std::memory_order_relaxed) % m_size;
    // In offsets, a proposal at the read offset leaves nothing free.
    const std::uint64_t free = proposedOffset <= read ? read - proposedOffset : read - proposedOffset + m_size;
    return fullCheckLocked(free);
}

bool ByteRing::fullCheckLocked(std::uint64_t free)
{
    if (leavesMargin(free)) {
        return false;
    }
    const bool justSet = !m_full.load(std::memory_order_relaxed);
    // The holder is recorded only on the change to full, so later short steps do not replace it.
    // The full-occurred flag below is raised each time, even after it has been taken.
    if (justSet) {
        m_fullHolder.store(slowestReaderLocked(), std::memory_order_relaxed);
    }
    m_full.store(true, std::memory_order_relaxed);
    m_fullOccurred.store(true, std::memory_order_relaxed);
    return justSet;
}

bool ByteRing::limitReached() const
{
    const std::uint64_t limit = m_byteLimit.load(std::memory_order_relaxed);
    // Can be true while accepting() still is, since acceptance ends only when a later step finds
    // the total at the limit.
    return limit != 0 && m_bytesReceived.load(std::memory_order_relaxed) >= limit;
}

bool ByteRing::accepting() const
{
    return m_accepting.load(std::memory_order_relaxed);
}

std::span<char> ByteRing::readable(int reader, std::uint64_t skip)
{
    if (m_size == 0) {
        return {};
    }
    const auto index = static_cast<std::size_t>(reader);
    std::uint64_t read = 0;
    std::uint64_t write = 0;
    {
        MutexLock lock(m_mutex);
        // A skip beyond the unread bytes would make write - read wrap to a huge length below.
        read = m_readers[index].read.load(std::memory_order_relaxed) + skip;
        write = m_write.at.load(std::memory_order_relaxed);
    }
    // With size 800, read 1500 and write 1750, the span is 100 bytes from offset 700. Once those
    // are released or skipped, the next is 150 bytes from offset 0.
    const std::uint64_t offset = read % m_size;
    // Data that wraps past the end is offered in two spans.
    return {m_data + offset, std::min(write - read, m_size - offset)};
}

char* ByteRing::front(int reader) const
{
    if (m_size == 0) {
        return m_data;
    }
    // No lock is needed, because once the reader runs only its own release() moves this position.
    return m_data + m_readers[static_cast<std::size_t>(reader)].read.load(std::memory_order_relaxed) % m_size;
}

std::uint64_t ByteRing::release(int reader, std::uint64_t n)
{
    if (n == 0) {
        return 0;
    }
    auto& read = m_readers[static_cast<std::size_t>(reader)].read;
    MutexLock lock(m_mutex);
    read.store(read.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    const std::uint64_t before = m_tail.load(std::memory_order_relaxed);
    // With readers at 1000 and 1200, a release of 300 by the first moves the tail to 1200, not
    // 1300. The call returns 200; the other 100 bytes come back when the second reader moves on.
    const std::uint64_t tail = slowestLocked();
    m_tail.store(tail, std::memory_order_relaxed);
    // Taking all the data frees the whole ring.
    if (m_full.load(std::memory_order_relaxed) && leavesMargin(freeBefore(m_write.at.load(std::memory_order_relaxed)))) {
        m_full.store(false, std::memory_order_relaxed);
    }
    return tail - before;
}

std::uint64_t ByteRing::unread(int reader) const
{
    // For the reader's own thread the result can be too small but not too large, as the write
    // position only grows.
    return m_write.at.load(std::memory_order_relaxed) -
           m_readers[static_cast<std::size_t>(reader)].read.load(std::memory_order_relaxed);
}

void ByteRing::waitForData(int reader, std::uint64_t have, std::chrono::steady_clock::time_point until)
{
    ReaderSlot& slot = m_readers[static_cast<std::size_t>(reader)];
    auto& wish = slot.wakeAt;
    // With the read position at 1000 and 200 bytes in hand, the reader wants to be woken at 1201.
    const std::uint64_t target = slot.read.load(std::memory_order_relaxed) + have + 1;
    std::unique_lock<std::mutex> lock(m_wakeLock);
    // Sampled under m_wakeLock, which wakeReaders() also takes, so a call from here on changes the
    // count and ends the wait.
    const std::uint64_t calls = m_wakeCalls.load(std::memory_order_relaxed);
    // The wish must be stored before the sleeper is counted. A producer that saw the count but
    // still read NOT_WAITING would skip the notify.
    wish.store(target, std::memory_order_relaxed);
    m_sleepers.fetch_add(1, std::memory_order_acq_rel);
    // The condition is tested before the first sleep, so data published in the meantime returns at
    // once.
    m_wake.wait_until(lock, until, [&] {
        return m_write.at.load(std::memory_order_relaxed) >= target ||
               m_wakeCalls.load(std::memory_order_relaxed) != calls;
    });
    m_sleepers.fetch_sub(1, std::memory_order_relaxed);
    wish.store(NOT_WAITING, std::memory_order_relaxed);
}

void ByteRing::wakeSleepers()
{
    // A read-modify-write, not a load: it reads the latest count, and a sleeper's own increment
    // that comes after it then acquires the write position moved before it.
    if (m_sleepers.fetch_add(0, std::memory_order_acq_rel) == 0) {
        return;
    }
    const std::uint64_t write = m_write.at.load(std::memory_order_relaxed);
    bool met = false;
    // Goes over every slot rather than m_readerCount, which needs m_mutex; slots not in use hold
    // NOT_WAITING and never match.
    for (const auto& slot : m_readers) {
        met = met || slot.wakeAt.load(std::memory_order_relaxed) <= write;
    }
    if (met) {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        // All sleepers share one condition variable, so each is woken and those whose own target
        // is not reached go back to sleep.
        m_wake.notify_all();
    }
}

void ByteRing::wakeReaders()
{
    std::lock_guard<std::mutex> lock(m_wakeLock);
    m_wakeCalls.fetch_add(1, std::memory_order_relaxed);
    m_wake.notify_all();
}

bool ByteRing::hasData(int reader) const
{
    return m_write.at.load(std::memory_order_relaxed) !=
           m_readers[static_cast<std::size_t>(reader)].read.load(std::memory_order_relaxed);
}

bool ByteRing::holdsData() const
{
    return m_write.at.load(std::memory_order_relaxed) != m_tail.load(std::memory_order_relaxed);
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

bool ByteRing::takeFullOccurred()
{
    return m_fullOccurred.exchange(false, std::memory_order_relaxed);
}

int ByteRing::fullHolder() const
{
    return m_fullHolder.load(std::memory_order_relaxed);
}

std::uint64_t ByteRing::bytesReceived() const
{
    return m_bytesReceived.load(std::memory_order_relaxed);
}

int ByteRing::wrapCount() const
{
    return m_wrapCount.load(std::memory_order_relaxed);
}

std::uint64_t ByteRing::usedBytes()
{
    if (m_size == 0) {
        return 0;
    }
    MutexLock lock(m_mutex);
    // Both positions are read under one lock, so the tail cannot pass the write position used with
    // it.
    return m_size - freeBefore(m_write.at.load(std::memory_order_relaxed));
}

std::uint64_t ByteRing::fullPercentage()
{
    if (m_size == 0) {
        return 0;
    }
    // Adding half the size before dividing does the rounding: of 800 bytes, 403 used give 50 and
    // 404 give 51. usedBytes() takes m_mutex itself, so it must not be held here.
    return (usedBytes() * 100 + m_size / 2) / m_size;
}

void ByteRing::setByteLimit(std::uint64_t bytes)
{
    // Takes effect at the producer's next step. Raising the limit after acceptance has ended does
    // not reopen the ring.
    m_byteLimit.store(bytes, std::memory_order_relaxed);
}

}  // namespace varek
