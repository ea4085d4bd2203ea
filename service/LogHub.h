#pragma once

#include "net/ThreadAnnotations.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace varek::service {

// Collects the log lines of a daemon: every line is echoed to the daemon's own output and kept
// in a backlog bounded in lines and in bytes, which any number of readers follow at their own
// pace, taking at most a bounded batch per read. Any thread may add or read; nobody waits for a
// reader, and a reader that falls behind the backlog skips ahead. A line longer than MAX_LINE is
// cut there, so that no writer, however long its text, can make the backlog large.
// When the daemon's output is the journal, each echoed line begins with its syslog priority, which
// the journal takes off and keeps ("### " an error, "### Warning:" and "## " a warning, the rest a
// note), so that `journalctl -p warning` finds them; the backlog keeps the lines as written, each
// with the time it was added (the journal stamps the echo itself).
class LogHub {
public:
    enum class Echo { plain, journal };

    struct Line {
        std::chrono::system_clock::time_point at;
        std::string text;
    };

    explicit LogHub(std::ostream& echo, std::size_t backlog = DEFAULT_BACKLOG,
                    std::size_t backlogBytes = DEFAULT_BACKLOG_BYTES, Echo form = Echo::plain);

    void add(const std::string& line);
    // Lines from sequence number `next` on (at least the oldest kept), waiting up to `limit` for
    // one to arrive; `next` moves past what is returned.
    std::vector<Line> read(std::uint64_t& next, std::chrono::milliseconds limit);
    // The sequence number the next line added will have: a reader that starts at end() - N reads
    // the last N lines held and what follows.
    std::uint64_t end();
    // Ends every wait at once, for shutdown.
    void wake();

    static constexpr std::size_t DEFAULT_BACKLOG = 1000;
    static constexpr std::size_t DEFAULT_BACKLOG_BYTES = 1 << 20;
    static constexpr std::size_t MAX_LINE = 4096;
    // The most a single read hands out, so a new reader does not copy the whole backlog at once.
    static constexpr std::size_t MAX_READ_BYTES = 64 * 1024;

    // The priority prefix of a line in the journal: "<3>", "<4>" or "<6>".
    static const char* journalPriority(const std::string& line);
    // Whether file descriptor `fd` is the journal's stream that the service manager gave the
    // daemon: JOURNAL_STREAM names its device and inode.
    static bool isJournal(int fd);

private:
    std::ostream& m_echo;
    const Echo m_form;
    const std::size_t m_backlog;
    const std::size_t m_backlogBytes;
    // Guards the lines, the sequence number of the first kept line and the echo stream.
    varek::Mutex m_mutex;
    std::condition_variable m_added;
    std::deque<Line> m_lines VAREK_GUARDED_BY(m_mutex);
    std::uint64_t m_first VAREK_GUARDED_BY(m_mutex) = 0;
    std::size_t m_bytes VAREK_GUARDED_BY(m_mutex) = 0;
    bool m_woken VAREK_GUARDED_BY(m_mutex) = false;
};

// An output stream for one writer (one receiver or consumer, or one thread of the daemon) that
// hands each complete line to a LogHub. Not shared between threads that write at the same time.
class LogStream : public std::ostream {
public:
    explicit LogStream(LogHub& hub);
    ~LogStream() override;

private:
    class LineBuffer : public std::streambuf {
    public:
        explicit LineBuffer(LogHub& hub)
            : m_hub(hub)
        {
        }

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        LogHub& m_hub;
        std::string m_line;
    };

    LineBuffer m_buffer;
};

}  // namespace varek::service
