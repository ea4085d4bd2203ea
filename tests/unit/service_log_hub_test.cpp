// The daemon's log backlog stays bounded in bytes whatever its writers send, and readers take it in
// bounded batches.

#include "LogHub.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vorqid {
namespace {

TEST(LogHub, BacklogAndReadsStayBoundedInBytes)
{
    std::ostringstream echo;
    LogHub hub(echo, LogHub::DEFAULT_BACKLOG, 64 * 1024);
    const std::string huge(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) {
        // The number in front makes each line slightly longer than 1 MiB, so a single one would
        // overflow the 64 KiB backlog if add() kept it whole.
        hub.add(std::to_string(i) + huge);
    }
    // read() moves this position past the lines it hands out, so the loop ends at the first empty
    // batch.
    std::uint64_t next = 0;
    std::size_t total = 0;
    std::size_t lines = 0;
    for (auto batch = hub.read(next, std::chrono::milliseconds(0)); !batch.empty();
         batch = hub.read(next, std::chrono::milliseconds(0))) {
        std::size_t bytes = 0;
        for (const std::string& line : batch) {
            EXPECT_LE(line.size(), LogHub::MAX_LINE + 16) << "a line was kept whole";
            bytes += line.size();
        }
        // A batch may pass MAX_READ_BYTES by one line, and the 16 leaves room for what a cut line
        // carries beyond MAX_LINE.
        EXPECT_LE(bytes, LogHub::MAX_READ_BYTES + LogHub::MAX_LINE + 16);
        total += bytes;
        lines += batch.size();
    }
    EXPECT_LE(total, 64u * 1024u + LogHub::MAX_LINE + 16) << "the backlog grew past its bytes";
    EXPECT_GT(lines, 0u);
    // The position counts lines added, not lines returned, so it must reach 50 even when older
    // lines were dropped.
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
    EXPECT_EQ(hub.read(next, std::chrono::milliseconds(0)), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(echo.str(), "one\ntwo\n");
}

}  // namespace
}  // namespace vorqid
