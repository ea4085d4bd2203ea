/*
 * Carries text from a LogStream to the echo and to readers. The stream's buffer gathers characters
 * up to a newline and calls LogHub::add, which echoes the line, stores it and wakes the readers
 * waiting in read. Lines are known by sequence number: m_first belongs to the oldest one kept, and
 * the others follow from their place in the deque.
 */
#include "service/LogHub.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace varek::service {

namespace {

constexpr const char* CUT_MARK = " [...]";

}  // namespace

LogHub::LogHub(std::ostream& echo, std::size_t backlog, std::size_t backlogBytes, Echo form)
    : m_echo(echo)
    , m_form(form)
    , m_backlog(backlog)
    , m_backlogBytes(backlogBytes)
{
}

void LogHub::add(const std::string& line)
{
    Line kept{std::chrono::system_clock::now(), line.size() > MAX_LINE ? line.substr(0, MAX_LINE) + CUT_MARK : line};
    {
        varek::MutexLock lock(m_mutex);
        if (m_form == Echo::journal) {
            m_echo << journalPriority(kept.text);
        }
        m_echo << kept.text << std::endl;
        m_bytes += kept.text.size();
        m_lines.push_back(std::move(kept));
        // The newest line stays whatever the bounds are. m_first moves with each line dropped, so
        // the remaining lines keep their sequence numbers.
        while (m_lines.size() > 1 && (m_lines.size() > m_backlog || m_bytes > m_backlogBytes)) {
            m_bytes -= m_lines.front().text.size();
            m_lines.pop_front();
            ++m_first;
        }
    }
    m_added.notify_all();
}

std::vector<LogHub::Line> LogHub::read(std::uint64_t& next, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex.native());
    m_mutex.assertHeld();
    m_added.wait_for(lock, limit, [&] {
        m_mutex.assertHeld();
        // m_woken is not reset, so after wake() later reads return without waiting too.
        return m_woken || next < m_first + m_lines.size();
    });
    next = std::max(next, m_first);
    std::vector<Line> lines;
    std::size_t bytes = 0;
    // The first line is taken whatever its size, so a read that has lines to give moves on. Cut
    // lines are 4102 bytes with the mark, so 15 of them fit in one read.
    for (auto at = m_lines.begin() + static_cast<std::ptrdiff_t>(next - m_first);
         at != m_lines.end() && (lines.empty() || bytes + at->text.size() <= MAX_READ_BYTES); ++at) {
        bytes += at->text.size();
        lines.push_back(*at);
    }
    next += lines.size();
    return lines;
}

std::uint64_t LogHub::end()
{
    varek::MutexLock lock(m_mutex);
    return m_first + m_lines.size();
}

const char* LogHub::journalPriority(const std::string& line)
{
    const std::string_view text(line);
    // Must come before the "### " test, which a warning would also match.
    if (text.starts_with("### Warning") || text.starts_with("## ")) {
        return "<4>";
    }
    return text.starts_with("### ") ? "<3>" : "<6>";
}

bool LogHub::isJournal(int fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || fstat(fd, &status) != 0) {
        return false;
    }
    const std::string expected = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    return expected == stream;
}

void LogHub::wake()
{
    {
        varek::MutexLock lock(m_mutex);
        m_woken = true;
    }
    m_added.notify_all();
}

LogStream::LogStream(LogHub& hub)
    : std::ostream(nullptr)
    , m_buffer(hub)
{
    // The base is built before m_buffer exists, so it starts with no buffer. Attaching one here
    // also clears the error state that this left.
    rdbuf(&m_buffer);
}

LogStream::~LogStream()
{
    // m_buffer is destroyed before the base, which must not be left pointing at it.
    rdbuf(nullptr);
}

LogStream::LineBuffer::int_type LogStream::LineBuffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize LogStream::LineBuffer::xsputn(const char* s, std::streamsize n)
{
    for (std::streamsize i = 0; i < n; ++i) {
        if (s[i] == '\n') {
            m_hub.add(m_line);
            m_line.clear();
        } else {
            // An unfinished line waits here across calls, and flushing the stream does not send
            // it.
            m_line += s[i];
        }
    }
    return n;
}

}  // namespace varek::service
