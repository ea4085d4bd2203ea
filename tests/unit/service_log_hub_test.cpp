// The daemon's log backlog stays bounded in bytes whatever its writers send, and readers take it in
// bounded batches.

#include "service/LogHub.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace varek::service {
namespace {

// Drops each line's time and keeps its text, so that a whole batch can be compared with a plain
// vector in one expectation.
std::vector<std::string> texts(const std::vector<LogHub::Line>& lines)
{
    std::vector<std::string> out;
    for (const LogHub::Line& line : lines) {
        out.push_back(line.text);
    }
    return out;
}

TEST(LogHub, BacklogAndReadsStayBoundedInBytes)
{
    std::ostringstream echo;
    // The third argument caps the backlog at 64 KiB. Each line below is over 1 MiB, so a single
    // line kept whole would pass that cap more than sixteenfold.
    LogHub hub(echo, LogHub::DEFAULT_BACKLOG, 64 * 1024);
    const std::string huge(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) {
        hub.add(std::to_string(i) + huge);
    }
    std::uint64_t next = 0;
    std::size_t total = 0;
    std::size_t lines = 0;
    // The loop relies on read() to move next forward through its reference; a read that returned
    // lines and left next alone would repeat the same batch for ever.
    for (auto batch = hub.read(next, std::chrono::milliseconds(0)); !batch.empty();
         batch = hub.read(next, std::chrono::milliseconds(0))) {
        std::size_t bytes = 0;
        for (const LogHub::Line& line : batch) {
            EXPECT_LE(line.text.size(), LogHub::MAX_LINE + 16) << "a line was kept whole";
            bytes += line.text.size();
        }
        // A batch may pass MAX_READ_BYTES by one line at most, hence the allowance of one cut line
        // on top.
        EXPECT_LE(bytes, LogHub::MAX_READ_BYTES + LogHub::MAX_LINE + 16);
        total += bytes;
        lines += batch.size();
    }
    EXPECT_LE(total, 64u * 1024u + LogHub::MAX_LINE + 16) << "the backlog grew past its bytes";
    // A hub that threw everything away would meet the byte limits above, so something must have
    // arrived.
    EXPECT_GT(lines, 0u);
    // next counts the lines added, not those received: the 50 lines are numbered 0 to 49, and the
    // reader ends at 50 although the older ones were dropped.
    EXPECT_EQ(next, 50u) << "the reader did not reach the last line";
    EXPECT_EQ(hub.read(next, std::chrono::milliseconds(0)).size(), 0u);
}

TEST(LogHub, ShortLinesArriveWholeAndInOrder)
{
    std::ostringstream echo;
    LogHub hub(echo);
    LogStream stream(hub);
    stream << "one" << std::endl << "two" << std::endl;
    std::uint64_t next = 0;
    EXPECT_EQ(texts(hub.read(next, std::chrono::milliseconds(0))), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(echo.str(), "one\ntwo\n");
}

TEST(LogHub, TheJournalGetsEachLinesPriorityAndReadersTheLineAsWritten)
{
    // Each line stands beside the prefix expected in front of it in the echo; 3, 4 and 6 are the
    // syslog levels for error, warning and information. The line that itself begins with "<3>"
    // must come out as "<6><3>a line...", so its own text cannot choose its level.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"### FileWriter 0: write failed", "<3>"},
        {"### Warning: --insecure: listening on 127.0.0.1:1", "<4>"},
        {"## FULL occurred ## (buffer full)", "<4>"},
        {"Started DataSender 0", "<6>"},
        {"<3>a line that looks like a priority", "<6>"},
        {"", "<6>"},
    };
    std::ostringstream echo;
    LogHub hub(echo, LogHub::DEFAULT_BACKLOG, LogHub::DEFAULT_BACKLOG_BYTES, LogHub::Echo::journal);
    std::string expected;
    std::vector<std::string> written;
    for (const auto& [line, priority] : cases) {
        hub.add(line);
        expected += priority + line + "\n";
        written.push_back(line);
    }
    EXPECT_EQ(echo.str(), expected);
    std::uint64_t next = 0;
    EXPECT_EQ(texts(hub.read(next, std::chrono::milliseconds(0))), written);
}

// Each line keeps the time it was added, which the echo does not carry; end() is where a reader
// of the last N lines starts, also once older lines have left the backlog.
TEST(LogHub, LinesKeepTheirTimeAndTheLastOnesAreFoundFromTheEnd)
{
    std::ostringstream echo;
    // Room for three lines, so "a" and "b" must give way once "e" is in.
    LogHub hub(echo, 3);
    EXPECT_EQ(hub.end(), 0u);
    const auto before = std::chrono::system_clock::now();
    for (const char* line : {"a", "b", "c", "d", "e"}) {
        hub.add(line);
    }
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(echo.str(), "a\nb\nc\nd\ne\n") << "the echo changed";
    EXPECT_EQ(hub.end(), 5u);
    // 5 - 2 = 3, the number of "d", since numbering starts at 0 and goes on counting when old
    // lines leave.
    std::uint64_t next = hub.end() - 2;
    const std::vector<LogHub::Line> last = hub.read(next, std::chrono::milliseconds(0));
    EXPECT_EQ(texts(last), (std::vector<std::string>{"d", "e"}));
    for (const LogHub::Line& line : last) {
        EXPECT_GE(line.at, before);
        EXPECT_LE(line.at, after);
    }
    next = 0;
    EXPECT_EQ(texts(hub.read(next, std::chrono::milliseconds(0))), (std::vector<std::string>{"c", "d", "e"}))
        << "a reader from before the backlog starts at its oldest line";
}

TEST(LogHub, OnlyTheStreamThatJournalStreamNamesIsTheJournal)
{
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    struct stat status {};
    ASSERT_EQ(fstat(pipes[1], &status), 0);
    // systemd sets JOURNAL_STREAM to the device and inode number of the journal's stream, joined
    // by a colon; the pipe's own numbers stand in for them here.
    const std::string named = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(LogHub::isJournal(pipes[1]));
    setenv("JOURNAL_STREAM", named.c_str(), 1);
    EXPECT_TRUE(LogHub::isJournal(pipes[1]));
    const int other = open("/dev/null", O_WRONLY);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(LogHub::isJournal(other)) << "another descriptor passed for the journal";
    close(other);
    // One more digit names another inode, for example 120 for 12, so comparing only the start of
    // the value would not do.
    setenv("JOURNAL_STREAM", (named + "0").c_str(), 1);
    EXPECT_FALSE(LogHub::isJournal(pipes[1]));
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("JOURNAL_STREAM");
    close(pipes[0]);
    close(pipes[1]);
}

}  // namespace
}  // namespace varek::service
