// vorqi forwarding real UDP streams on loopback from the source tool to the sink tool.

#include "tests/integration/ChildProcess.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/StreamTools.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using varek::test::binary;
using varek::test::ChildProcess;
using varek::test::closedUdpPort;
using varek::test::inputPort;
using varek::test::StreamTools;

std::string loopback(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// Position of the first line equal to the whole of line, or -1. Tests use it for presence (>= 0)
// and compare two positions to check the order of lines.
std::ptrdiff_t indexOf(const std::vector<std::string>& lines, const std::string& line)
{
    const auto at = std::find(lines.begin(), lines.end(), line);
    return at == lines.end() ? -1 : at - lines.begin();
}

// The status rows of the output, split into their eight columns.
std::vector<std::vector<std::string>> statusRows(const std::string& out)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> row{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        // A row is recognised by its shape alone: eight words, the last made only of digits. Other
        // lines of the output are passed over.
        if (row.size() == 8 && !row[7].empty() && std::all_of(row[7].begin(), row[7].end(), ::isdigit)) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

bool anyLineStartsWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    // rfind() from position 0 can match only at the start, which makes it a prefix test.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The number in "(... B)" of the totals line's received part.
std::uint64_t receivedBytes(const std::vector<std::string>& lines)
{
    const auto totals = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("-> Totals #0: Recvd ", 0) == 0; });
    // A missing totals line reads as 0 bytes, so a test that expects data fails on its comparison.
    if (totals == lines.end()) {
        return 0;
    }
    // The first parenthesis belongs to the received part and the second to the sent part. stoull()
    // stops at the blank, so "(49252 B)" gives 49252.
    const auto open = totals->find('(');
    return std::stoull(totals->substr(open + 1));
}

std::string readFirstLine(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::set<std::string> threadNames(pid_t pid)
{
    std::set<std::string> names;
    std::error_code error;
    // With the error code, a process that has already gone gives an empty set instead of an
    // exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        names.insert(readFirstLine(task.path() / "comm"));
    }
    return names;
}

// Waits until the process has stopped on a signal (state T in /proc/<pid>/stat).
bool waitUntilStopped(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        const std::string stat = readFirstLine("/proc/" + std::to_string(pid) + "/stat");
        // The program name stands in parentheses and may itself hold blanks or ')', so the search
        // starts from the last one. In "1234 (vorqi) T 1" the state is two characters further on.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(AppForward, StreamArrivesByteForByteInDatagramsOfAtMost1024Bytes)
{
    // Three times the ring, so that the stream goes round it and the forwarder meets its end.
    constexpr int BYTES = 12000000;
    // The sink must be up first, because its port goes on vorqi's command line.
    StreamTools tools({"-m", "1024", "-e", std::to_string(BYTES), "-t", "60"});
    ChildProcess vorqi({binary("vorqi"), "-b", "4", "127.0.0.1:0", loopback(tools.port())});
    const int in = inputPort(vorqi, "DataSender");
    ASSERT_NE(in, 0) << vorqi.transcript();
    // Paced so that the forwarder may lag most of a second behind on a busy machine before the
    // ring fills.
    ASSERT_EQ(StreamTools::send(in, {"-s", "8000", "-b", std::to_string(BYTES), "-r", "5"}), 0);
    // summary is not const because operator[] inserts missing keys. After a timeout the map is
    // empty, so verdict reads as "" and the comparison fails without an exception.
    auto summary = tools.summary(60s);
    EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out() << vorqi.transcript();
    EXPECT_EQ(summary["bytes"], std::to_string(BYTES));
    // The source sends datagrams of 8000 bytes, so a largest one of 1024 shows that vorqi cut the
    // stream anew and filled datagrams up to the sink's limit.
    EXPECT_EQ(summary["max_datagram"], "1024");
    // The row that shows every byte received and sent shows how often the ring was gone round.
    int wraps = -1;
    // The condition sees the whole output captured so far, not just the new part, and leaves its
    // finding in wraps. This wait has to come before SIGINT, as the row belongs to the running
    // status.
    ASSERT_TRUE(vorqi.waitForOutput(
        [&](const std::string& out) {
            for (const auto& row : statusRows(out)) {
                if (row[4] == "12.0" && row[5] == "12.0") {
                    wraps = std::stoi(row[7]);
                    return true;
                }
            }
            return false;
        },
        20s))
        << vorqi.transcript();
    // Twelve million bytes through a ring of about a third of that size pass its end at least
    // twice.
    EXPECT_GE(wraps, 2) << vorqi.out();
    vorqi.signal(SIGINT);
    ASSERT_EQ(vorqi.waitForExit(20s), 0) << vorqi.transcript();
    EXPECT_GE(indexOf(vorqi.outLines(), "-> Totals #0: Recvd 12 MB (12000000 B), Sent 12 MB (12000000 B)"), 0)
        << vorqi.out();
    EXPECT_FALSE(anyLineStartsWith(vorqi.outLines(), "-> Lost")) << vorqi.out();
    EXPECT_EQ(vorqi.out().find("dropped"), std::string::npos) << vorqi.out();
}

// Where the kernel refuses coalesced receive, vorqi says so once and takes the stream one datagram
// per call, trains of datagrams sent with segmentation offload included, losing nothing.
TEST(AppForward, RefusedCoalescedReceiveFallsBackToOneDatagramPerCall)
{
    constexpr int BYTES = 4000000;
    StreamTools tools({"-m", "1024", "-e", std::to_string(BYTES), "-t", "60"});
    // The first program receives vorqi's whole command line as its arguments, so it has to come
    // first.
    ChildProcess vorqi(
        {binary("vorqi-test-refuse-gro"), binary("vorqi"), "-b", "4", "127.0.0.1:0", loopback(tools.port())});
    const int in = inputPort(vorqi, "DataSender");
    ASSERT_NE(in, 0) << vorqi.transcript();
    // There is no further wait for the warning: it must be in the output captured by the time the
    // consumer's start line was seen.
    EXPECT_NE(vorqi.out().find("### Warning: VarekIpReceiver0: no coalesced receive (UDP_GRO: Protocol not available); "
                               "taking one datagram per call\n"),
              std::string::npos)
        << vorqi.transcript();
    ASSERT_EQ(StreamTools::send(in, {"-s", "8000", "-g", "8", "-b", std::to_string(BYTES), "-r", "20"}), 0);
    auto summary = tools.summary(60s);
    EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out() << vorqi.transcript();
    EXPECT_EQ(summary["bytes"], std::to_string(BYTES));
    vorqi.signal(SIGINT);
    ASSERT_EQ(vorqi.waitForExit(20s), 0) << vorqi.transcript();
    EXPECT_GE(indexOf(vorqi.outLines(), "-> Totals #0: Recvd 4 MB (4000000 B), Sent 4 MB (4000000 B)"), 0)
        << vorqi.out();
}

TEST(AppForward, ThreadsCarryTheirRoleAndStream)
{
    // No datagram is sent in this test, so nothing needs to listen at the destination.
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "127.0.0.1:0", "127.0.0.1:9"});
    ASSERT_NE(inputPort(vorqi, "DataSender"), 0) << vorqi.transcript();
    // Each thread names itself once it runs, which may be a moment after its start was reported.
    const std::set<std::string> wanted = {"vorqi", "rx-udp0", "tx0"};
    std::set<std::string> names;
    const auto until = std::chrono::steady_clock::now() + 10s;
    // std::includes() needs both ranges sorted, which std::set ensures. It accepts further threads
    // beside the wanted ones. names starts out empty, so the body runs at least once.
    while (!std::includes(names.begin(), names.end(), wanted.begin(), wanted.end()) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        names = threadNames(vorqi.pid());
    }
    // Checking the names one by one makes the failure message say which thread is missing.
    for (const auto& name : wanted) {
        EXPECT_TRUE(names.count(name)) << name << " (the supervisor is the main thread, \"vorqi\")";
    }
    vorqi.signal(SIGINT);
    EXPECT_EQ(vorqi.waitForExit(20s), 0) << vorqi.out();
}

TEST(AppForward, CutAndEmptyDatagramsAreCountedOnTheLostLine)
{
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "-t", "3", "127.0.0.1:0"});
    const int in = inputPort(vorqi, "DataDrain");
    ASSERT_NE(in, 0) << vorqi.transcript();
    // Two datagrams exceed 16384 bytes, by 1 and by 3616, which makes the 3617 bytes cut off.
    // Three are empty. The one of exactly 16384 bytes must count as whole.
    for (const std::size_t size : {16385, 0, 16384, 20000, 100, 0, 0}) {
        StreamTools::sendDatagram(in, size, 0);
    }
    // No signal is sent here; the run is expected to end by itself under -t.
    ASSERT_EQ(vorqi.waitForExit(30s), 0) << vorqi.out();
    const auto lines = vorqi.outLines();
    // The two cut datagrams and the full one count 16384 bytes each: 49152 + 100 = 49252.
    EXPECT_EQ(receivedBytes(lines), 3 * 16384 + 100) << vorqi.out();
    const auto lost = indexOf(lines, "-> Lost #0: 2 cut to 16384 bytes (3617 B), 3 empty");
    // The lost line must come right after the totals. If it is missing, indexOf() gives -1, which
    // cannot equal the right side, as that is at least 0.
    EXPECT_EQ(lost, indexOf(lines, "-> Totals #0: Recvd 0 MB (49252 B), Sent 0 MB (49252 B)") + 1) << vorqi.out();
    EXPECT_FALSE(anyLineStartsWith(lines, "### ")) << "nothing was dropped by the kernel\n" << vorqi.out();
}

// Without the right to force its receive buffer past the system's limit, a stopped vorqi loses
// what overflows the buffer; it must say how many datagrams, exactly.
TEST(AppForward, KernelDropsAreCountedExactlyAndWarnedAbout)
{
    constexpr std::uint64_t SIZE = 8000;
    const std::uint64_t limit = std::stoull(readFirstLine("/proc/sys/net/core/rmem_max"));
    // The kernel grants twice the limit; three times that overflows it whatever the overhead.
    const std::uint64_t datagrams = 6 * limit / SIZE + 100;
    ASSERT_LT(datagrams, 200000u) << "net.core.rmem_max is too large for this test";
    std::vector<std::string> argv = {binary("vorqi"), "-b", "64", "-t", "4", "127.0.0.1:0"};
    // Root holds the net_admin capability, which allows a receive buffer beyond rmem_max, and the
    // expected loss might not happen. Taking it out of the bounding set keeps exec from granting
    // it again.
    if (::geteuid() == 0) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"});
    }
    ChildProcess vorqi(argv);
    const int in = inputPort(vorqi, "DataDrain");
    ASSERT_NE(in, 0) << vorqi.transcript();
    vorqi.signal(SIGSTOP);
    // SIGSTOP takes effect at some later moment. Sending before the process has really stopped
    // would let it empty the buffer meanwhile, and the overflow would no longer be certain.
    ASSERT_TRUE(waitUntilStopped(vorqi.pid(), 10s));
    const int sent = StreamTools::send(in, {"-s", std::to_string(SIZE), "-b", std::to_string(datagrams * SIZE)});
    // The child is resumed before the source's result is checked, so a failed assertion does not
    // leave it stopped on the way out.
    vorqi.signal(SIGCONT);
    ASSERT_EQ(sent, 0);
    ASSERT_EQ(vorqi.waitForExit(30s), 0) << "kernel drops do not fail the run\n" << vorqi.out();
    const auto lines = vorqi.outLines();
    const std::uint64_t received = receivedBytes(lines);
    // Datagrams arrive whole or not at all, so the received bytes must be a multiple of SIZE. Only
    // then does the division below give an exact count.
    ASSERT_EQ(received % SIZE, 0u) << vorqi.out();
    ASSERT_LT(received / SIZE, datagrams) << vorqi.out();
    // The expected count comes from the sender's side: with 259 sent and 480000 bytes received, 60
    // arrived and the line must say 199.
    const std::string lost = "-> Lost #0: " + std::to_string(datagrams - received / SIZE) +
                             " datagrams dropped by the kernel (receive buffer full)";
    EXPECT_GE(indexOf(lines, lost), 0) << vorqi.out();
    EXPECT_GE(indexOf(lines,
                      "### Warning: stream #0: the receive buffer overflowed; raise net.core.rmem_max to avoid losing "
                      "datagrams"),
              0)
        << vorqi.out();
    const auto during = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("### Warning: stream #0: the kernel dropped ", 0) == 0;
    });
    // However many datagrams went missing, the warning given during the run must appear exactly
    // once. The overflow warning above starts differently and is not counted.
    EXPECT_EQ(during, 1) << vorqi.out();
}

TEST(AppForward, ZeroLengthDatagramMidStreamDoesNotEndTheStream)
{
    constexpr int HALF = 400000;
    StreamTools tools({"-e", std::to_string(2 * HALF), "-t", "60"});
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "127.0.0.1:0", loopback(tools.port())});
    const int in = inputPort(vorqi, "DataSender");
    ASSERT_NE(in, 0) << vorqi.transcript();
    ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", std::to_string(HALF)}), 0);
    // The offset has no effect on an empty datagram, which carries no bytes; the total stays at 2
    // * 400000 = 800000.
    StreamTools::sendDatagram(in, 0, HALF);
    // The second source starts its counter at HALF, where the first one stopped, so both halves
    // form one continuous stream for the sink.
    ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", std::to_string(HALF), "-o", std::to_string(HALF)}), 0);
    auto summary = tools.summary(60s);
    EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out();
    EXPECT_EQ(summary["bytes"], std::to_string(2 * HALF));
    vorqi.signal(SIGINT);
    ASSERT_EQ(vorqi.waitForExit(20s), 0);
    EXPECT_EQ(vorqi.out().find("## FULL occurred ##"), std::string::npos) << vorqi.out();
    // The megabytes are whole ones, rounded down, so 800000 bytes show as 0 MB; the exact check
    // lies in the bytes.
    EXPECT_GE(indexOf(vorqi.outLines(), "-> Totals #0: Recvd 0 MB (800000 B), Sent 0 MB (800000 B)"), 0) << vorqi.out();
}

TEST(AppForward, ClosedDestinationPortSwitchesToFlushing)
{
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "-t", "2", "127.0.0.1:0", loopback(closedUdpPort())});
    const int in = inputPort(vorqi, "DataSender");
    ASSERT_NE(in, 0) << vorqi.transcript();
    // Unpaced, so that far more than one batch of offloaded messages waits at once.
    ASSERT_EQ(StreamTools::send(in, {"-s", "8000", "-b", "2000000"}), 0);
    ASSERT_EQ(vorqi.waitForExit(30s), 0) << vorqi.out();
    const auto lines = vorqi.outLines();
    // The refusal reaches the sender only after a datagram has gone out and been answered with
    // port unreachable, so it shows up on a later send.
    const std::string sendLine = "### DataSender0 send(): \"Connection refused\"; now flushing data";
    const auto failed = indexOf(lines, sendLine);
    EXPECT_GE(failed, 0) << vorqi.out();
    // The failure must be reported while the run goes on. A missing stop line gives -1 and fails
    // here too.
    EXPECT_LT(failed, indexOf(lines, "**STOP**"));
    const auto totals = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("-> Totals #0: ", 0) == 0; });
    ASSERT_NE(totals, lines.end());
    // All 2000000 bytes must still be received: after the refusal vorqi goes on emptying its
    // input.
    EXPECT_NE(totals->find("Recvd 2 MB (2000000 B)"), std::string::npos) << *totals;
    unsigned long long sent = 0;
    // The fields marked with * are read but not stored, so a full match returns 1, for the sent
    // bytes alone.
    ASSERT_EQ(std::sscanf(totals->c_str(), "-> Totals #0: Recvd %*u MB (%*u B), Sent %*u MB (%llu B)", &sent), 1)
        << *totals;
    EXPECT_GT(sent, 0u) << "the first datagram goes out";
    EXPECT_LE(sent, 4096u) << "bytes after the refusal were counted as sent";
}

// One way to end a run: which signal is sent, and whether vorqi forwards or only receives. The
// name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct SignalCase {
    const char* name;
    int signal;
    bool forward;
};

// GoogleTest finds this function through the type's namespace and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(AppSignals, EndTheRunWithTotalsAndStatusZero)
{
    const SignalCase& c = GetParam();
    std::vector<std::string> argv = {binary("vorqi"), "-b", "8", "127.0.0.1:0"};
    if (c.forward) {
        argv.push_back("127.0.0.1:0");
    }
    ChildProcess vorqi(argv);
    // The consumer named in the start line depends on the mode; waiting for the wrong one would
    // run into the timeout and return 0.
    const int in = inputPort(vorqi, c.forward ? "DataSender" : "DataDrain");
    ASSERT_NE(in, 0) << vorqi.transcript();
    ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", "50000"}), 0);
    vorqi.signal(c.signal);
    ASSERT_EQ(vorqi.waitForExit(10s), 0) << vorqi.out();
    const auto lines = vorqi.outLines();
    const auto pressed = indexOf(lines, " CTRL-C pressed");
    const auto stop = indexOf(lines, "**STOP**");
    ASSERT_GE(pressed, 0) << vorqi.out();
    // The same line is expected for SIGTERM as for SIGINT, directly followed by the stop line.
    ASSERT_EQ(stop, pressed + 1) << vorqi.out();
    // Ensures that the totals line at stop + 1 exists and is not the last one, before it is
    // indexed.
    ASSERT_GT(lines.size(), static_cast<std::size_t>(stop + 2));
    // Only the start is compared, since the signal may overtake datagrams still waiting in the
    // socket and the number of bytes is then not fixed.
    EXPECT_EQ(lines[static_cast<std::size_t>(stop + 1)].rfind("-> Totals #0: Recvd 0 MB (", 0), 0u);
    EXPECT_EQ(lines.back(), "Exiting..");
}

INSTANTIATE_TEST_SUITE_P(Run, AppSignals,
                         testing::Values(SignalCase{"SigintForwarding", SIGINT, true},
                                         SignalCase{"SigtermReceiveOnly", SIGTERM, false}),
                         [](const testing::TestParamInfo<SignalCase>& item) { return item.param.name; });

}  // namespace
