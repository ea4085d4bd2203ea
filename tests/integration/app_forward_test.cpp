// vorqi forwarding real UDP streams on loopback from the source tool to the sink tool.

#include "ChildProcess.h"
#include "StreamTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using vorqi::test::binary;
using vorqi::test::ChildProcess;
using vorqi::test::closedUdpPort;
using vorqi::test::inputPort;
using vorqi::test::StreamTools;

std::string loopback(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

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
        if (row.size() == 8 && !row[7].empty() && std::all_of(row[7].begin(), row[7].end(), ::isdigit)) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

TEST(AppForward, StreamArrivesByteForByteInDatagramsOfAtMost1024Bytes)
{
    // Three times the ring, so that the stream goes round it and the forwarder meets its end.
    constexpr int BYTES = 12000000;
    StreamTools tools({"-m", "1024", "-e", std::to_string(BYTES), "-t", "60"});
    ChildProcess vorqi({binary("vorqi"), "-b", "4", "127.0.0.1:0", loopback(tools.port())});
    const int in = inputPort(vorqi, "DataSender");
    ASSERT_NE(in, 0) << vorqi.transcript();
    // Paced so that the forwarder may lag most of a second behind on a busy machine before the
    // ring fills.
    ASSERT_EQ(StreamTools::send(in, {"-s", "8000", "-b", std::to_string(BYTES), "-r", "5"}), 0);
    auto summary = tools.summary(60s);
    EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out() << vorqi.transcript();
    EXPECT_EQ(summary["bytes"], std::to_string(BYTES));
    EXPECT_EQ(summary["max_datagram"], "1024");
    // The row that shows every byte received and sent shows how often the ring was gone round.
    int wraps = -1;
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
    EXPECT_GE(wraps, 2) << vorqi.out();
    vorqi.signal(SIGINT);
    ASSERT_EQ(vorqi.waitForExit(20s), 0) << vorqi.transcript();
    EXPECT_GE(indexOf(vorqi.outLines(), "-> Totals #0: Recvd 12 MB (12000000 B), Sent 12 MB (12000000 B)"), 0)
        << vorqi.out();
}

TEST(AppForward, ZeroLengthDatagramMidStreamDoesNotEndTheStream)
{
    constexpr int HALF = 400000;
    StreamTools tools({"-e", std::to_string(2 * HALF), "-t", "60"});
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "127.0.0.1:0", loopback(tools.port())});
    const int in = inputPort(vorqi, "DataSender");
    ASSERT_NE(in, 0) << vorqi.transcript();
    ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", std::to_string(HALF)}), 0);
    StreamTools::sendDatagram(in, 0, HALF);
    ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", std::to_string(HALF), "-o", std::to_string(HALF)}), 0);
    auto summary = tools.summary(60s);
    EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out();
    EXPECT_EQ(summary["bytes"], std::to_string(2 * HALF));
    vorqi.signal(SIGINT);
    ASSERT_EQ(vorqi.waitForExit(20s), 0);
    EXPECT_EQ(vorqi.out().find("## FULL occurred ##"), std::string::npos) << vorqi.out();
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
    const std::string sendLine = "### DataSender0 send(): \"Connection refused\"; now flushing data";
    const auto failed = indexOf(lines, sendLine);
    EXPECT_GE(failed, 0) << vorqi.out();
    EXPECT_LT(failed, indexOf(lines, "**STOP**"));
    const auto totals = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("-> Totals #0: ", 0) == 0; });
    ASSERT_NE(totals, lines.end());
    EXPECT_NE(totals->find("Recvd 2 MB (2000000 B)"), std::string::npos) << *totals;
    unsigned long long sent = 0;
    ASSERT_EQ(std::sscanf(totals->c_str(), "-> Totals #0: Recvd %*u MB (%*u B), Sent %*u MB (%llu B)", &sent), 1)
        << *totals;
    EXPECT_GT(sent, 0u) << "the first datagram goes out";
    EXPECT_LE(sent, 4096u) << "bytes after the refusal were counted as sent";
}

struct SignalCase {
    const char* name;
    int signal;
    bool forward;
};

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
    const int in = inputPort(vorqi, c.forward ? "DataSender" : "DataDrain");
    ASSERT_NE(in, 0) << vorqi.transcript();
    ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", "50000"}), 0);
    vorqi.signal(c.signal);
    ASSERT_EQ(vorqi.waitForExit(10s), 0) << vorqi.out();
    const auto lines = vorqi.outLines();
    const auto pressed = indexOf(lines, " CTRL-C pressed");
    const auto stop = indexOf(lines, "**STOP**");
    ASSERT_GE(pressed, 0) << vorqi.out();
    ASSERT_EQ(stop, pressed + 1) << vorqi.out();
    ASSERT_GT(lines.size(), static_cast<std::size_t>(stop + 2));
    EXPECT_EQ(lines[static_cast<std::size_t>(stop + 1)].rfind("-> Totals #0: Recvd 0 MB (", 0), 0u);
    EXPECT_EQ(lines.back(), "Exiting..");
}

INSTANTIATE_TEST_SUITE_P(Run, AppSignals,
                         testing::Values(SignalCase{"SigintForwarding", SIGINT, true},
                                         SignalCase{"SigtermReceiveOnly", SIGTERM, false}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

}  // namespace
