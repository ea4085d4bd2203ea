#include "consumers/DirectFile.h"

#include "consumers/WriteAll.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace varek {

namespace {

std::uint64_t alignDown(std::uint64_t n, std::uint64_t alignment)
{
    return n - n % alignment;
}

bool aligned(const void* address, std::uint64_t alignment)
{
    return reinterpret_cast<std::uintptr_t>(address) % alignment == 0;
}

}  // namespace

int DirectSwitch::set(int fd, bool direct) const
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return errno;
    }
    return ::fcntl(fd, F_SETFL, direct ? flags | O_DIRECT : flags & ~O_DIRECT) == 0 ? 0 : errno;
}

const DirectSwitch& DirectSwitch::fileSystem()
{
    static const DirectSwitch answer;
    return answer;
}

DirectFile::DirectFile(std::uint64_t maxWrite, std::atomic<std::uint64_t>& written, const DirectSwitch& directSwitch)
    : m_limit(maxWrite != 0 ? maxWrite : DIRECT_BLOCK)
    , m_block(std::max<std::uint64_t>(alignDown(m_limit, ALIGNMENT), ALIGNMENT))
    , m_stagingCapacity(maxWrite == 0
                            ? STAGING_BYTES
                            : std::clamp<std::uint64_t>(alignDown(maxWrite, ALIGNMENT), ALIGNMENT, STAGING_BYTES))
    , m_allWritten(written)
    , m_switch(directSwitch)
{
}

bool DirectFile::allocate()
{
    m_staging.reset(static_cast<char*>(std::aligned_alloc(ALIGNMENT, STAGING_BYTES)));
    m_hash.reset(XXH3_createState());
    m_hashBefore.reset(XXH3_createState());
    // A kernel without io_uring, or one that refuses it to this process, gets one write at a time.
    auto ring = std::make_unique<io_uring>();
    if (::io_uring_queue_init(DEPTH, ring.get(), 0) == 0) {
        m_ring.reset(ring.release());
    }
    return m_staging && m_hash && m_hashBefore;
}

void DirectFile::ExitRing::operator()(io_uring* ring) const
{
    ::io_uring_queue_exit(ring);
    delete ring;
}

DirectFile::Outcome DirectFile::open(UniqueFd fd)
{
    m_file = std::move(fd);
    m_taken = 0;
    m_blockEnd = 0;
    m_written = 0;
    m_staged = 0;
    XXH3_64bits_reset(m_hash.get());
    Outcome outcome;
    if (m_direct) {
        if (const int error = m_switch.set(m_file.get(), true); error != 0) {
            writeThroughCache(error, outcome);
        }
    }
    return outcome;
}

DirectFile::Outcome DirectFile::write(const char* bytes, std::uint64_t n)
{
    Outcome outcome;
    if (!m_direct) {
        n = std::min(n, m_limit);
        std::uint64_t done = 0;
        outcome.error = writeBlock(bytes, n, done);
        take(bytes, done);
        outcome.taken = done;
        return outcome;
    }
    // The caller's bytes go straight to the file where they sit as the file's offset must.
    const std::uint64_t blocks = m_ring ? DEPTH : 1;
    const std::uint64_t whole = alignDown(std::min(n, m_block * blocks), ALIGNMENT);
    if (m_staged == 0 && whole != 0 && aligned(bytes, ALIGNMENT)) {
        std::uint64_t done = 0;
        const int error = writeDirect(bytes, whole, done);
        if (error == EINVAL && !m_directWorked && writeThroughCache(error, outcome)) {
            return outcome;
        }
        outcome.taken = done;
        outcome.error = error;
        return outcome;
    }
    return stage(bytes, n);
}

DirectFile::Outcome DirectFile::stage(const char* bytes, std::uint64_t n)
{
    Outcome outcome;
    // The staged bytes start at an aligned offset of the file (m_blockEnd).
    const std::uint64_t toBoundary = (ALIGNMENT - m_staged % ALIGNMENT) % ALIGNMENT;
    const bool directAfter = m_staged != 0 && n >= toBoundary + ALIGNMENT && aligned(bytes + toBoundary, ALIGNMENT);
    n = std::min(n, directAfter ? toBoundary : m_stagingCapacity - m_staged);
    std::memcpy(m_staging.get() + m_staged, bytes, n);
    take(bytes, n);
    outcome.taken = n;
    m_staged += n;
    m_bytesStaged += n;
    if (m_staged < m_stagingCapacity && !directAfter) {
        return outcome;
    }
    std::uint64_t done = 0;
    const int error = writeBlock(m_staging.get(), m_staged, done);
    if (error == EINVAL && !m_directWorked && writeThroughCache(error, outcome)) {
        return outcome;
    }
    if (error != 0) {
        outcome.error = error;
        return outcome;
    }
    m_staged = 0;
    return outcome;
}

int DirectFile::writeBlock(const char* bytes, std::uint64_t n, std::uint64_t& done)
{
    ++m_writesIssued;
    const int error = writeAt(bytes, n, done, m_blockEnd, false);
    wrote(done);
    return error;
}

int DirectFile::writeAt(const char* bytes, std::uint64_t n, std::uint64_t& done, std::uint64_t at, bool directWorked)
{
    int error = writeAll(m_file.get(), bytes, n, done, at);
    if (error != EINVAL || !m_direct || !(m_directWorked || directWorked)) {
        return error;
    }
    if (m_switch.set(m_file.get(), false) != 0) {
        return error;
    }
    std::uint64_t more = 0;
    error = writeAll(m_file.get(), bytes + done, n - done, more, at + done);
    done += more;
    const int restored = m_switch.set(m_file.get(), true);
    return error != 0 ? error : restored;
}

void DirectFile::wrote(std::uint64_t done)
{
    if (m_direct && done != 0) {
        m_directWorked = true;
    }
    m_blockEnd += done;
    if (m_blockEnd > m_written) {
        m_allWritten += m_blockEnd - m_written;
        m_written = m_blockEnd;
    }
    m_unsynced = m_unsynced || done != 0;
}

int DirectFile::writeDirect(const char* bytes, std::uint64_t n, std::uint64_t& done)
{
    if (m_ring) {
        return writeInFlight(bytes, n, done);
    }
    const int error = writeBlock(bytes, n, done);
    take(bytes, done);
    return error;
}

// The blocks may complete in any order; the file counts them in its own, up to the first that
// failed.
int DirectFile::writeInFlight(const char* bytes, std::uint64_t n, std::uint64_t& done)
{
    const unsigned count = static_cast<unsigned>((n + m_block - 1) / m_block);
    for (unsigned i = 0; i < count; ++i) {
        io_uring_sqe* entry = ::io_uring_get_sqe(m_ring.get());
        const std::uint64_t at = i * m_block;
        ::io_uring_prep_write(entry, m_file.get(), bytes + at, static_cast<unsigned>(std::min(m_block, n - at)),
                              m_blockEnd + at);
        ::io_uring_sqe_set_data64(entry, i);
    }
    const unsigned submitted = static_cast<unsigned>(std::max(::io_uring_submit(m_ring.get()), 0));
    m_writesIssued += submitted;
    XXH3_copyState(m_hashBefore.get(), m_hash.get());
    XXH3_64bits_update(m_hash.get(), bytes, n);
    // What each block's write returned: its bytes or its negative errno. A block that never went
    // out wrote nothing and is written below.
    std::array<int, DEPTH> result{};
    std::array<bool, DEPTH> returned{};
    for (unsigned reaped = 0; reaped < submitted;) {
        io_uring_cqe* completion = nullptr;
        const int waited = ::io_uring_wait_cqe(m_ring.get(), &completion);
        if (waited == -EINTR || waited == -EAGAIN) {
            continue;
        }
        if (waited < 0) {
            // The ring tells no more: a block it did not return counts as failed with its error.
            for (unsigned i = 0; i < submitted; ++i) {
                result[i] = returned[i] ? result[i] : waited;
            }
            break;
        }
        const std::uint64_t block = ::io_uring_cqe_get_data64(completion);
        result[block] = completion->res;
        returned[block] = true;
        ::io_uring_cqe_seen(m_ring.get(), completion);
        ++reaped;
    }
    int error = 0;
    done = 0;
    bool landedPast = false;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint64_t at = i * m_block;
        const std::uint64_t length = std::min(m_block, n - at);
        const int got = result[i];
        if (error != 0) {
            landedPast = landedPast || got > 0;
            continue;
        }
        // Every block before this one landed whole: at != 0 says direct writes work here.
        const bool cut = got == -EINVAL && (m_directWorked || at != 0);
        if (got < 0 && got != -EAGAIN && got != -EINTR && !cut) {
            error = -got;
            continue;
        }
        // A short block, one the kernel asked to retry, or one a limit cut short, is finished by a
        // plain write.
        std::uint64_t landed = got > 0 ? static_cast<std::uint64_t>(got) : 0;
        if (landed < length) {
            std::uint64_t more = 0;
            error = writeAt(bytes + at + landed, length - landed, more, m_blockEnd + at + landed, at != 0);
            landed += more;
        }
        done = at + landed;
    }
    if (done < n) {
        XXH3_copyState(m_hash.get(), m_hashBefore.get());
        XXH3_64bits_update(m_hash.get(), bytes, done);
    }
    if (landedPast) {
        // Blocks that landed after the failed one are cut off again, so that the file holds what
        // was taken and no byte more. Should the cut fail, its record still vouches for no more.
        [[maybe_unused]] const int cut = ::ftruncate(m_file.get(), static_cast<off_t>(m_blockEnd + done));
    }
    // A ring that did not take every write, or stopped returning them, writes no more.
    if (submitted != count || std::any_of(returned.begin(), returned.begin() + submitted, [](bool r) { return !r; })) {
        m_ring.reset();
    }
    m_taken += done;
    wrote(done);
    return error;
}

void DirectFile::take(const char* bytes, std::uint64_t n)
{
    XXH3_64bits_update(m_hash.get(), bytes, n);
    m_taken += n;
}

bool DirectFile::writeThroughCache(int error, Outcome& outcome)
{
    if (m_switch.set(m_file.get(), false) != 0) {
        return false;
    }
    m_direct = false;
    outcome.refused = error;
    // What was staged goes to the file now, as every later byte will.
    if (const int failed = writeTail(); failed != 0) {
        outcome.error = failed;
        return true;
    }
    m_blockEnd = m_written;
    m_staged = 0;
    return true;
}

int DirectFile::writeTail()
{
    const std::uint64_t end = m_blockEnd + m_staged;
    if (m_written >= end) {
        return 0;
    }
    if (m_direct) {
        if (const int error = m_switch.set(m_file.get(), false); error != 0) {
            return error;
        }
    }
    std::uint64_t done = 0;
    ++m_writesIssued;
    const std::uint64_t from = m_written - m_blockEnd;
    const int error = writeAll(m_file.get(), m_staging.get() + from, m_staged - from, done, m_written);
    m_written += done;
    m_allWritten += done;
    m_unsynced = m_unsynced || done != 0;
    if (m_direct && error == 0) {
        // Later whole blocks overwrite these bytes with the same ones, directly.
        return m_switch.set(m_file.get(), true);
    }
    return error;
}

int DirectFile::sync()
{
    if (const int error = writeTail(); error != 0) {
        return error;
    }
    if (m_unsynced && ::fdatasync(m_file.get()) != 0) {
        return errno;
    }
    m_unsynced = false;
    return 0;
}

std::uint64_t DirectFile::dropUnwritten()
{
    const std::uint64_t dropped = m_taken - m_written;
    m_taken = m_written;
    return dropped;
}

}  // namespace varek
