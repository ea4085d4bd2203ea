// vorqi's stop rules, set-up failures and source kinds, run as a user would run it.

#include "tests/integration/ChildProcess.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/StreamTools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
using varek::test::binary;
using varek::test::ChildProcess;
using varek::test::inputPort;
using varek::test::LoopbackSocket;
using varek::test::receiverPorts;
using varek::test::StreamTools;

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with position 0 can match only at the start of a line, so it works as a starts-with test
// without scanning the rest. Matches keep their order, and no match gives an empty vector.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return found;
}

// The "Secs" column of the last status row before "**STOP**".
int lastStatusSecond(const std::vector<std::string>& lines)
{
    // Stays -1 when no status row is seen, which no expected second can equal.
    int last = -1;
    for (const auto& line : lines) {
        if (line == "**STOP**") {
            break;
        }
        // A row has its second right-aligned in columns 0 to 4, then two blanks. "    1  ..."
        // passes: its first non-blank is at 4 and is a digit, and stoi skips the padding to give
        // 1. A blank line fails because find_first_not_of returns npos, which is not below 5. The
        // size test comes first because it guards the indexing after it.
        if (line.size() > 7 && line[5] == ' ' && line[6] == ' ' && line.find_first_not_of(' ') < 5 &&
            std::isdigit(static_cast<unsigned char>(line[4])) != 0) {
            last = std::stoi(line.substr(0, 5));
        }
    }
    return last;
}

TEST(AppRun, DestinationPortZeroFlushesAndSendsNothing)
{
    // Port 0 means different things in the two places: for the source the system picks a free
    // port, which inputPort looks up, while for the destination it means that data is taken in and
    // discarded.
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "-t", "2", "127.0.0.1:0", "127.0.0.1:0"});
    const int in = inputPort(vorqi, "DataSender");
    ASSERT_NE(in, 0) << vorqi.transcript();
    ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", "100000"}), 0);
    ASSERT_EQ(vorqi.waitForExit(30s), 0) << vorqi.out();
    const auto lines = vorqi.outLines();
    EXPECT_TRUE(hasLine(lines, "DataSender0 @ 0:0 (flushing)")) << vorqi.out();
    // The count in parentheses carries the check, as 100000 B shows as 0 MB. Received bytes are
    // counted in full while sent stays 0, unlike a run with no destination, where drained bytes
    // count as sent.
    EXPECT_TRUE(hasLine(lines, "-> Totals #0: Recvd 0 MB (100000 B), Sent 0 MB (0 B)")) << vorqi.out();
}

TEST(AppRun, BindFailureOfAnySourceEndsWithStatusOne)
{
    // Holds its port until the test ends, so both runs below meet an address already in use.
    const LoopbackSocket busy;
    const std::string message = "### VarekIpReceiver" + std::to_string(busy.port()) +
                                ": Binding to 127.0.0.1:" + std::to_string(busy.port()) +
                                " failed; errno = Address already in use";
    // The second list puts a source that can bind in front of the one that cannot, which shows
    // that a failure after the first source ends the run too.
    const std::vector<std::string> portLists = {std::to_string(busy.port()), "0," + std::to_string(busy.port())};
    for (const auto& ports : portLists) {
        ChildProcess vorqi({binary("vorqi"), "-b", "8", "127.0.0.1:" + ports});
        ASSERT_EQ(vorqi.waitForExit(30s), 1) << vorqi.out();
        EXPECT_TRUE(hasLine(vorqi.outLines(), message)) << vorqi.out();
        // The stop marker must be missing, since a run that failed during set-up has nothing to
        // stop.
        EXPECT_EQ(vorqi.out().find("**STOP**"), std::string::npos);
    }
}

// lastSecond is the end of the duration plus two quiet seconds: 2 + 2 = 4 for a two-second run,
// and 0 + 2 = 2 for a negative duration, which is over at once. With bytes at 0 nothing is sent.
struct DurationCase {
    const char* name;
    const char* duration;
    int bytes;
    int lastSecond;
};

void PrintTo(const DurationCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppDuration : public testing::TestWithParam<DurationCase> {};

TEST_P(AppDuration, LastStatusLineTwoQuietSecondsAfterTheStop)
{
    const DurationCase& c = GetParam();
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "-t", c.duration, "127.0.0.1:0", "127.0.0.1:0"});
    const int in = inputPort(vorqi, "DataSender");
    ASSERT_NE(in, 0) << vorqi.transcript();
    if (c.bytes > 0) {
        ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", std::to_string(c.bytes)}), 0);
    }
    ASSERT_EQ(vorqi.waitForExit(30s), 0) << vorqi.out();
    EXPECT_EQ(lastStatusSecond(vorqi.outLines()), c.lastSecond) << vorqi.out();
}

INSTANTIATE_TEST_SUITE_P(Run, AppDuration,
                         testing::Values(DurationCase{"InputStopsEarly", "2", 100000, 4},
                                         DurationCase{"NegativeIsAlreadyOver", "-1", 0, 2}),
                         [](const testing::TestParamInfo<DurationCase>& item) { return item.param.name; });

TEST(AppRun, ByteLimitEndsTheRunByItself)
{
    // With "-B 1" the limit is 1 MiB, and no "-t" is given, so only the byte count can end the
    // run. The 3000000 bytes offered are 375 datagrams, far more than the limit needs.
    constexpr std::uint64_t LIMIT = 1048576;
    constexpr std::uint64_t DATAGRAM = 8000;
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "-B", "1", "127.0.0.1:0"});
    const int in = inputPort(vorqi, "DataDrain");
    ASSERT_NE(in, 0) << vorqi.transcript();
    ASSERT_EQ(StreamTools::send(in, {"-s", std::to_string(DATAGRAM), "-b", "3000000", "-r", "20"}), 0);
    ASSERT_EQ(vorqi.waitForExit(30s), 0) << "the run should end without a signal\n" << vorqi.out();
    const auto totals = linesStartingWith(vorqi.outLines(), "-> Totals #0: ");
    ASSERT_EQ(totals.size(), 1u) << vorqi.out();
    const auto open = totals[0].find('(');
    // The first parenthesis holds the received bytes, and stoull stops at the blank before "B".
    const std::uint64_t received = std::stoull(totals[0].substr(open + 1));
    EXPECT_GE(received, LIMIT);
    // The limit can be passed only by whole datagrams: 131 make 1048000 bytes, just short, and 132
    // make 1056000. The bound of 1064576 leaves room for one more, 133 datagrams or 1064000 bytes.
    EXPECT_LE(received, LIMIT + 2 * DATAGRAM);
    EXPECT_EQ(vorqi.out().find(" CTRL-C pressed"), std::string::npos);
}

TEST(AppRun, SlowControlSourceSelectedByControllerAddress)
{
    // With "-c" the three numbers are reported as given, 0 included, and name the BOT, TOP and
    // STREAM receivers in list order. Nothing is sent, so the totals must be zero.
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "-t", "1", "-c", "127.0.0.1", "127.0.0.1:0,1,2"});
    ASSERT_EQ(vorqi.waitForExit(30s), 0) << vorqi.out();
    const auto lines = vorqi.outLines();
    for (const char* line :
         {"Receive VAREK data", "VarekScReceiver-BOT @ 127.0.0.1:0", "VarekScReceiver-TOP @ 127.0.0.1:1",
          "VarekScReceiver-STREAM @ 127.0.0.1:2", "Started VAREK receiver 2 (buffersize=8MiB)",
          "-> Totals #2: Recvd 0 MB (0 B), Sent 0 MB (0 B)"}) {
        EXPECT_TRUE(hasLine(lines, line)) << line << "\n" << vorqi.out();
    }
}

TEST(AppRun, ReceiveOnlyCountsDrainedBytesAsSent)
{
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "-t", "2", "127.0.0.1:0"});
    const int in = inputPort(vorqi, "DataDrain");
    ASSERT_NE(in, 0) << vorqi.transcript();
    ASSERT_EQ(StreamTools::send(in, {"-s", "4000", "-b", "1000000"}), 0);
    ASSERT_EQ(vorqi.waitForExit(30s), 0) << vorqi.out();
    const auto lines = vorqi.outLines();
    EXPECT_TRUE(hasLine(lines, "Receive VAREK data"));
    // The sender's 1000000 bytes are exactly 250 datagrams of 4000, so one lost datagram is enough
    // to fail this.
    EXPECT_TRUE(hasLine(lines, "-> Totals #0: Recvd 1 MB (1000000 B), Sent 1 MB (1000000 B)")) << vorqi.out();
}

TEST(AppRun, TenSourcesEachGetRowsAndTotals)
{
    constexpr int SOURCES = 10;
    std::string list = "0";
    for (int i = 1; i < SOURCES; ++i) {
        list += ",0";
    }
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "-t", "2", "127.0.0.1:" + list});
    // Waits for the last of the ten drains (they count from 0), so that the ports are read only
    // after every source has been set up.
    ASSERT_TRUE(vorqi.waitForOutput("Started DataDrain 9\n", 30s)) << vorqi.transcript();
    const std::vector<int> ports = receiverPorts(vorqi);
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(SOURCES)) << vorqi.out();
    // A different amount per source shows that each row and total belongs to its own source.
    const auto bytesFor = [](int i) { return 10000 * (i + 1); };
    // Sent from here rather than by ten source programs, so that all of it is in well before the
    // two seconds are over, however slowly programs start on this machine.
    constexpr int DATAGRAM = 1000;
    // Source i gets 10 * (i + 1) datagrams: 10 for source 0 and 100 for source 9. The ports must
    // be in source order, or the totals below would be compared with the wrong source.
    for (int i = 0; i < SOURCES; ++i) {
        for (int offset = 0; offset < bytesFor(i); offset += DATAGRAM) {
            StreamTools::sendDatagram(ports[static_cast<std::size_t>(i)], DATAGRAM, offset);
        }
    }
    ASSERT_EQ(vorqi.waitForExit(60s), 0) << vorqi.out();
    const auto lines = vorqi.outLines();
    for (int i = 0; i < SOURCES; ++i) {
        const std::string bytes = std::to_string(bytesFor(i));
        EXPECT_TRUE(hasLine(lines, "-> Totals #" + std::to_string(i) + ": Recvd 0 MB (" + bytes + " B), Sent 0 MB (" +
                                       bytes + " B)"))
            << i << "\n"
            << vorqi.out();
    }
    // The prefix is second 1 as the status table prints it, five columns and two blanks. Each
    // source prints one row per second, so ten sources give ten rows.
    const auto secondOne = linesStartingWith(lines, "    1  ");
    ASSERT_EQ(secondOne.size(), static_cast<std::size_t>(SOURCES)) << vorqi.out();
}

TEST(AppRun, EmptyArgumentVectorIsAnErrorNotACrash)
{
    const std::string path = binary("vorqi");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The list holds only its terminator, so the program is started without even its own name in
    // argv[0]. Spawning directly gives this control over the vector.
    char* argv[] = {nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report through errno, hence the
    // comparison with 0.
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status below has a meaning only if the process exited normally; a crash would end
    // it by a signal and stop the test here.
    ASSERT_TRUE(WIFEXITED(status)) << "vorqi ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(AppRun, PcieSourceWithoutContiguousMemoryDriver)
{
    // With the driver present the buffers could come from it, and the fallback to the heap checked
    // below need not happen.
    if (std::filesystem::exists("/dev/cmem_rcc")) {
        GTEST_SKIP() << "a contiguous-memory driver is present on this machine";
    }
    // A source that is a bare number instead of an address selects the PCIe receiver.
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "0", "127.0.0.1:9"});
    ASSERT_EQ(vorqi.waitForExit(30s), 1) << vorqi.out();
    const auto lines = vorqi.outLines();
    const auto heap = std::find(lines.begin(), lines.end(),
                                "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap");
    ASSERT_NE(heap, lines.end()) << vorqi.out();
    // Searching from the heap line onward also checks the order: the fallback is announced first,
    // and then the DMA receiver refuses to work with heap memory.
    EXPECT_NE(std::find(heap, lines.end(), "### VarekDmaReceiver0: cmem_rcc memory required for PCIe DMA!"),
              lines.end())
        << vorqi.out();
}

}  // namespace
