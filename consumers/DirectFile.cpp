#include "consumers/DirectFile.h"

#include "consumers/WriteAll.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    return m_staging && m_hash;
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
    const std::uint64_t whole = alignDown(std::min(n, std::max<std::uint64_t>(m_limit, ALIGNMENT)), ALIGNMENT);
    if (m_staged == 0 && whole != 0 && aligned(bytes, ALIGNMENT)) {
        std::uint64_t done = 0;
        const int error = writeBlock(bytes, whole, done);
        if (error == EINVAL && !m_directWorked && writeThroughCache(error, outcome)) {
            return outcome;
        }
        take(bytes, done);
        outcome.taken = done;
        outcome.error = error;
        return outcome;
    }
    return stage(bytes, n);
}

DirectFile::Outcome DirectFile::stage(const char* bytes, std::uint64_t n)
{
    Outcome outcome;
    n = std::min(n, m_stagingCapacity - m_staged);
    std::memcpy(m_staging.get() + m_staged, bytes, n);
    take(bytes, n);
    outcome.taken = n;
    m_staged += n;
    if (m_staged < m_stagingCapacity) {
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
    const int error = writeAll(m_file.get(), bytes, n, done, m_blockEnd);
    if (m_direct && done != 0) {
        m_directWorked = true;
    }
    m_blockEnd += done;
    if (m_blockEnd > m_written) {
        m_allWritten += m_blockEnd - m_written;
        m_written = m_blockEnd;
    }
    m_unsynced = m_unsynced || done != 0;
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
