/*
 * Serves spans of a recorded stream from one aligned buffer, refilled from the recording's files
 * as the caller moves forward. `read` answers from the buffer if it can; otherwise `locate` steps
 * to the file holding the byte, `openCurrent` opens it if needed and `fill` loads it. `locate`
 * only steps forward, so callers must not go back to an earlier file's bytes. Once direct reads
 * are refused, at the open or at the first read, all later files are read through the cache.
 */
#include "consumers/RecordingReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varek {

namespace {

std::uint64_t roundUp(std::uint64_t n, std::uint64_t to)
{
    // `to` must not be 0. roundUp(4097, 4096) is 8192, and a multiple stays as it is.
    return (n + to - 1) / to * to;
}

}  // namespace

// The extra ALIGNMENT makes room for the bytes between the aligned read start and the wanted byte,
// so a full span still fits.
RecordingReader::RecordingReader(const DataConsumer& recording, std::uint64_t span, std::ostream& log,
                                 const std::string& name)
    : m_recording(recording)
    , m_log(log)
    , m_name(name)
    , m_capacity(roundUp(std::max<std::uint64_t>(span, READ_BLOCK), ALIGNMENT) + ALIGNMENT)
{
}

StatusOr<std::span<const char>> RecordingReader::read(std::uint64_t from, std::uint64_t upTo, std::uint64_t want)
{
    // Needs from < upTo: otherwise the subtraction wraps or the upper bound falls below 1.
    want = std::clamp<std::uint64_t>(want, 1, upTo - from);
    const bool buffered = from >= m_bufferFrom && from < m_bufferTo;
    if (buffered && m_bufferTo - from >= want) {
        return held(from, upTo);
    }
    // Whether the recording is finished is asked before what it holds: its last sync comes before
    // its end.
    const bool finished = recordingFinished();
    const std::optional<RecordedFile> file = locate(from);
    const std::uint64_t durableEnd = m_fileStart + (file ? file->bytes : 0);
    if (from >= durableEnd) {
        if (finished) {
            return unavailable("the recording holds the stream only up to byte " + std::to_string(durableEnd));
        }
        return std::span<const char>{};
    }
    // The buffer already reaches the file's durable end, so another read could add nothing; fewer
    // than `want` bytes are returned.
    if (buffered && durableEnd <= m_bufferTo) {
        return held(from, upTo);
    }
    if (!m_file.valid()) {
        if (const Status opened = openCurrent(); !opened.ok()) {
            return opened;
        }
    }
    if (const Status filled = fill(from - m_fileStart, std::min(durableEnd, upTo) - from); !filled.ok()) {
        return filled;
    }
    return held(from, upTo);
}

std::span<const char> RecordingReader::held(std::uint64_t from, std::uint64_t upTo) const
{
    return {m_bufferData + (from - m_bufferFrom), std::min(m_bufferTo, upTo) - from};
}

std::optional<RecordedFile> RecordingReader::locate(std::uint64_t from)
{
    while (true) {
        std::optional<RecordedFile> file = m_recording.recordedFile(m_index);
        // An open file is kept even when `from` is at its end, as it may still grow. A closed one
        // is passed: with start 0 and 100 bytes, byte 100 belongs to the next index.
        if (!file || !file->closed || from < m_fileStart + file->bytes) {
            if (file) {
                m_path = file->path;
            }
            return file;
        }
        m_fileStart += file->bytes;
        ++m_index;
        m_file.reset();
    }
}

bool RecordingReader::recordingFinished()
{
    if (m_recording.ended()) {
        return true;
    }
    if (!m_recording.deliveryFailed()) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    // Starting from max(), min() stores the first sighting of the failure and keeps it on later
    // calls.
    m_failedSince = std::min(m_failedSince, now);
    return now - m_failedSince >= SETTLE_AFTER_FAILURE;
}

Status RecordingReader::openCurrent()
{
    int fd = m_recording.openRecordedFile(m_index, m_direct ? O_DIRECT : 0);
    if (fd < 0 && m_direct && errno == EINVAL) {
        return readThroughCache(EINVAL);
    }
    if (fd < 0) {
        return errnoStatus(errno, "open " + m_path);
    }
    m_file.reset(fd);
    return Status();
}

// Once for the whole recording: its files all lie on one file system.
Status RecordingReader::readThroughCache(int refusal)
{
    m_log << m_name << ": " << m_path << " takes no direct reads (" << std::strerror(refusal)
          << "); reading the recording through the page cache" << std::endl;
    m_direct = false;
    m_file.reset(m_recording.openRecordedFile(m_index, 0));
    if (!m_file.valid()) {
        return errnoStatus(errno, "open " + m_path);
    }
    return Status();
}

Status RecordingReader::fill(std::uint64_t offset, std::uint64_t n)
{
    if (!m_buffer) {
        m_buffer.reset(static_cast<char*>(std::aligned_alloc(ALIGNMENT, m_capacity)));
        if (!m_buffer) {
            return resourceExhausted("no memory to read the recording back");
        }
    }
    // Emptied first, so that a failed read leaves no range claiming bytes already overwritten.
    m_bufferFrom = m_bufferTo = 0;
    const std::uint64_t aligned = offset / ALIGNMENT * ALIGNMENT;
    const std::uint64_t lead = offset - aligned;
    // Were ALIGNMENT 4096, offset 5000 and n 100 would give aligned 4096, lead 904, length 4096
    // and needed 1004.
    const std::uint64_t length = std::min<std::uint64_t>(roundUp(lead + n, ALIGNMENT), m_capacity);
    const std::uint64_t needed = std::min(lead + n, length);
    std::uint64_t got = 0;
    while (got < needed) {
        const ssize_t r = ::pread(m_file.get(), m_buffer.get() + got, length - got, static_cast<off_t>(aligned + got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A file system may accept O_DIRECT at open and refuse it at the read. The switch clears
        // `m_direct`, so this retry happens once.
        if (r < 0 && errno == EINVAL && m_direct && got == 0) {
            if (const Status cached = readThroughCache(EINVAL); !cached.ok()) {
                return cached;
            }
            continue;
        }
        if (r < 0) {
            return errnoStatus(errno, "read " + m_path);
        }
        if (r == 0) {
            return unavailable(m_path + " holds less than its record says");
        }
        got += static_cast<std::uint64_t>(r);
    }
    if (!m_direct) {
        ::posix_fadvise(m_file.get(), static_cast<off_t>(aligned), static_cast<off_t>(got), POSIX_FADV_DONTNEED);
    }
    m_bufferData = m_buffer.get() + lead;
    m_bufferFrom = m_fileStart + offset;
    // Counts `needed`, not `got`: a read may bring in bytes past the durable end, and those must
    // not be served.
    m_bufferTo = m_bufferFrom + (needed - lead);
    return Status();
}

}  // namespace varek
