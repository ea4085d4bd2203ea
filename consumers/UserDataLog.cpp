/*
 * Passes lines from any thread to a file that the consumer thread writes. `queue` appends under
 * the mutex, `write` takes the whole queue and writes it unlocked, and `sync` flushes what went
 * out. An error in any file step ends in `fail`, which closes the file and drops the waiting
 * lines.
 */
#include "consumers/UserDataLog.h"

#include "consumers/WriteAll.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace varek {

UserDataLog::UserDataLog(Failure failed)
    : m_failed(std::move(failed))
{
}

void UserDataLog::open(int fd, const std::filesystem::path& path)
{
    // Saved first, before the calls below can change errno.
    const int error = errno;
    m_path = path;
    m_file.reset(fd);
    if (!m_file.valid()) {
        fail("cannot create " + path.string(), error);
        return;
    }
    MutexLock lock(m_mutex);
    m_opened = true;
}

void UserDataLog::fail(const std::string& what, int error)
{
    // Called without the mutex held, so the callback may use `queued` or `opened`.
    m_failed(what, error);
    m_file.reset();
    MutexLock lock(m_mutex);
    m_broken = true;
    m_lines.clear();
}

bool UserDataLog::queue(std::string line)
{
    MutexLock lock(m_mutex);
    // Under the lock: a line taken here is one the consumer thread still writes.
    if (m_broken) {
        return false;
    }
    m_lines.push_back(std::move(line));
    return true;
}

std::size_t UserDataLog::queued() const
{
    MutexLock lock(m_mutex);
    return m_lines.size();
}

bool UserDataLog::opened() const
{
    MutexLock lock(m_mutex);
    return m_opened;
}

void UserDataLog::write(bool discard)
{
    std::deque<std::string> lines;
    {
        MutexLock lock(m_mutex);
        // Swapped out so that slow disk writes do not block threads in `queue`.
        lines.swap(m_lines);
    }
    if (lines.empty() || discard || !m_file.valid()) {
        return;
    }
    for (const std::string& line : lines) {
        std::uint64_t written = 0;
        const int error = writeAll(m_file.get(), line.data(), line.size(), written);
        m_unsynced = true;
        if (error != 0) {
            fail("write " + m_path.string(), error);
            return;
        }
    }
}

void UserDataLog::sync()
{
    if (const int error = syncWritten(m_file.get(), m_unsynced); error != 0) {
        fail("sync " + m_path.string(), error);
    }
}

}  // namespace varek
