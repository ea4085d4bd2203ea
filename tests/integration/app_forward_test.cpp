// vorqi forwarding real UDP streams on loopback from the source tool to the sink tool.

#include "ChildProcess.h"
#include "StreamTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace {

using namespace std::chrono_literals;
using vorqi::test::binary;
using vorqi::test::ChildProcess;
using vorqi::test::freeUdpPort;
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

TEST(AppForward, StreamArrivesByteForByteInDatagramsOfAtMost1024Bytes)
{
    constexpr int BYTES = 8000000;
    StreamTools tools({"-m", "1024", "-e", std::to_string(BYTES), "-t", "60"});
    const int in = freeUdpPort();
    ChildProcess vorqi({binary("vorqi"), "-b", "16", loopback(in), loopback(tools.port())});
    ASSERT_TRUE(vorqi.waitForOutput("Started DataSender 0\n", 20s)) << vorqi.out();
    ASSERT_EQ(StreamTools::send(in, {"-s", "8000", "-b", std::to_string(BYTES), "-r", "20"}), 0);
    auto summary = tools.summary(60s);
    EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out();
    EXPECT_EQ(summary["bytes"], std::to_string(BYTES));
    EXPECT_EQ(summary["max_datagram"], "1024");
    vorqi.signal(SIGINT);
    ASSERT_EQ(vorqi.waitForExit(20s), 0) << vorqi.out();
    EXPECT_GE(indexOf(vorqi.outLines(), "-> Totals #0: Recvd 8 MB (8000000 B), Sent 8 MB (8000000 B)"), 0)
        << vorqi.out();
}

TEST(AppForward, ZeroLengthDatagramMidStreamDoesNotEndTheStream)
{
    constexpr int HALF = 400000;
    StreamTools tools({"-e", std::to_string(2 * HALF), "-t", "60"});
    const int in = freeUdpPort();
    ChildProcess vorqi({binary("vorqi"), "-b", "8", loopback(in), loopback(tools.port())});
    ASSERT_TRUE(vorqi.waitForOutput("Started DataSender 0\n", 20s)) << vorqi.out();
    ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", std::to_string(HALF)}), 0);
    StreamTools::sendDatagram(in, 0, HALF);
    ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", std::to_string(HALF), "-o", std::to_string(HALF)}), 0);
    auto summary = tools.summary(60s);
    EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out();
    EXPECT_EQ(summary["bytes"], std::to_string(2 * HALF));
    vorqi.signal(SIGINT);
    ASSERT_EQ(vorqi.waitForExit(20s), 0);
    EXPECT_EQ(vorqi.out().find("## FULL occurred ##"), std::string::npos) << vorqi.out();
    EXPECT_GE(indexOf(vorqi.outLines(), "-> Totals #0: Recvd 0 MB (800000 B), Sent 0 MB (800000 B)"), 0)
        << vorqi.out();
}

TEST(AppForward, ClosedDestinationPortSwitchesToFlushing)
{
    const int in = freeUdpPort();
    const int closed = freeUdpPort();
    ChildProcess vorqi({binary("vorqi"), "-b", "8", "-t", "2", loopback(in), loopback(closed)});
    ASSERT_TRUE(vorqi.waitForOutput("Started DataSender 0\n", 20s)) << vorqi.out();
    ASSERT_EQ(StreamTools::send(in, {"-s", "1000", "-b", "200000", "-r", "20"}), 0);
    ASSERT_EQ(vorqi.waitForExit(30s), 0) << vorqi.out();
    const auto lines = vorqi.outLines();
    const std::string sendLine =
        "### DataSender" + std::to_string(in) + " send(): \"Connection refused\"; now flushing data";
    const auto failed = indexOf(lines, sendLine);
    EXPECT_GE(failed, 0) << vorqi.out();
    EXPECT_LT(failed, indexOf(lines, "**STOP**"));
    const auto totals = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("-> Totals #0: ", 0) == 0; });
    ASSERT_NE(totals, lines.end());
    EXPECT_NE(totals->find("Recvd 0 MB (200000 B)"), std::string::npos) << *totals;
    EXPECT_EQ(totals->find("Sent 0 MB (200000 B)"), std::string::npos) << "nothing should count as sent after the failure";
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
    const int in = freeUdpPort();
    std::vector<std::string> argv = {binary("vorqi"), "-b", "8", loopback(in)};
    if (c.forward) {
        argv.push_back("127.0.0.1:0");
    }
    ChildProcess vorqi(argv);
    ASSERT_TRUE(vorqi.waitForOutput(c.forward ? "Started DataSender 0\n" : "Started DataDrain 0\n", 20s))
        << vorqi.out();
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
