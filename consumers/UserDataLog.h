#pragma once
// The user data of one recording: lines queued by any thread in arrival order, written by the
// consumer thread to one file beside the data files. Its failure ends the user data only: from
// then on queue() refuses lines, and the data files are still written.

#include "net/UniqueFd.h"
#include "net/ThreadAnnotations.h"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

namespace varek {

class UserDataLog {
public:
    // Told what was being done and the errno when the file fails.
    using Failure = std::function<void(const std::string& what, int error)>;

    explicit UserDataLog(Failure failed);

    // Consumer thread: starts writing to fd, the new file at path (-1 with errno: it could not be
    // made); writes the lines queued so far (none when discard); syncs what was written; lets go
    // of the file.
    void open(int fd, const std::filesystem::path& path);
    void write(bool discard);
    void sync();
    void close() { m_file.reset(); }

    // Any thread.
    bool queue(std::string line);
    std::size_t queued() const;
    // Whether the file was made.
    bool opened() const;

private:
    void fail(const std::string& what, int error);

    const Failure m_failed;
    UniqueFd m_file;
    std::filesystem::path m_path;
    // The file was written since the last sync (made counts as written).
    bool m_unsynced = true;

    // Guards the queue and the flags, which the RPC threads read and write while the consumer
    // thread works.
    mutable Mutex m_mutex;
    std::deque<std::string> m_lines VAREK_GUARDED_BY(m_mutex);
    bool m_opened VAREK_GUARDED_BY(m_mutex) = false;
    // Set when the file cannot be used; no line is taken from then on.
    bool m_broken VAREK_GUARDED_BY(m_mutex) = false;
};

}  // namespace varek
