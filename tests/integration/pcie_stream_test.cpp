// vorqi streaming the emulated card's DMA data to vorqi-udp-sink, run as a user would: the
// emulator preloaded into the unchanged binary, the sink checking the counter pattern byte for
// byte and in order.

#include "tests/integration/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using varek::test::binary;
using varek::test::ChildProcess;

// The rest of the first line that begins with `prefix`.
std::optional<std::string> lineAfter(const std::string& text, const std::string& prefix)
{
    std::size_t at = text.rfind(prefix, 0) == 0 ? 0 : text.find("\n" + prefix);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    if (text[at] == '\n') {
        ++at;
    }
    at += prefix.size();
    return text.substr(at, text.find('\n', at) - at);
}

// The value of "name" in a line of space-separated name=value words.
std::string field(const std::string& line, const std::string& name)
{
    const std::size_t at = line.find(" " + name);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t from = at + 1 + name.size();
    return line.substr(from, line.find(' ', from) - from);
}

// Started before vorqi: listens on a free loopback port; finished once vorqi has ended.
class Sink {
public:
    Sink()
        : child_({binary("vorqi-udp-sink"), "-S", "-t", "120", "127.0.0.1:0"})
    {
        const bool listening = child_.waitForOutput("listening on ", 10s);
        const auto line = lineAfter(child_.out(), "listening on ");
        port_ = listening && line ? line->substr(line->rfind(':') + 1) : "";
        EXPECT_FALSE(port_.empty()) << "the sink did not start: " << child_.transcript();
    }
    std::string destination() const { return "127.0.0.1:" + port_; }

    struct Verdict {
        bool passed = false;
        std::uint64_t bytes = 0;
    };
    // Once vorqi has ended: the sink reads what has arrived and ends.
    Verdict finish()
    {
        child_.signal(SIGINT);
        const int status = child_.waitForExit(60s).value_or(-1);
        const std::string& out = child_.out();
        Verdict verdict;
        if (const auto line = lineAfter(out, "summary ")) {
            verdict.bytes = std::stoull(field(*line, "bytes="));
            verdict.passed = field(*line, "verdict=") == "PASS" && status == 0;
        }
        EXPECT_TRUE(verdict.passed) << "sink status " << status << ":\n" << out;
        return verdict;
    }

private:
    ChildProcess child_;
    std::string port_;
};

struct Totals {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// The totals line of stream i, from vorqi's output.
std::optional<Totals> totals(const std::string& out, int i)
{
    const auto line = lineAfter(out, "-> Totals #" + std::to_string(i) + ": ");
    unsigned long long received = 0;
    unsigned long long sent = 0;
    if (!line || std::sscanf(line->c_str(), "Recvd %*u MB (%llu B), Sent %*u MB (%llu B)", &received, &sent) != 2) {
        return std::nullopt;
    }
    return Totals{received, sent};
}

// Whether a status row of the output shows `total` bytes received and sent.
bool rowWithTotals(const std::string& out, const std::string& total)
{
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (row.size() == 8 && row[4] == total && row[5] == total) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> vorqiArgs(const std::vector<std::string>& options, const std::string& sources,
                                   const std::vector<Sink*>& sinks)
{
    std::vector<std::string> args{binary("vorqi")};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(sources);
    for (Sink* sink : sinks) {
        args.push_back(sink->destination());
    }
    return args;
}

// Every byte vorqi counted as received was sent, and every byte sent reached its sink intact.
void expectDelivered(const std::string& out, int stream, const Sink::Verdict& verdict)
{
    const auto t = totals(out, stream);
    ASSERT_TRUE(t) << "no totals line for stream " << stream << ":\n" << out;
    EXPECT_GT(t->received, 0U) << out;
    EXPECT_EQ(t->sent, t->received) << out;
    EXPECT_EQ(verdict.bytes, t->sent) << out;
}

// Card rate for the streaming runs: well below what the loopback path carries, so that the
// check sees every byte, and slow enough that the card never laps the ring between two polls.
const std::string RATE = "VORQI_EMU_DMA_RATE=50000000";

struct StreamCase {
    const char* name;
    std::vector<std::string> options;
    std::string sources;
    int streams;
};

class Streaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Streaming, DeliversThePatternIntactAndEndsByItself)
{
    const StreamCase& c = GetParam();
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<Sink*> destinations;
    for (int i = 0; i < c.streams; ++i) {
        sinks.push_back(std::make_unique<Sink>());
        destinations.push_back(sinks.back().get());
    }
    ChildProcess vorqi(vorqiArgs(c.options, c.sources, destinations),
                       {true, {RATE, "VORQI_EMU_DEVICES=" + std::to_string(c.streams)}});
    ASSERT_EQ(vorqi.waitForExit(60s), 0) << vorqi.transcript();
    const std::string& out = vorqi.out();
    EXPECT_NE(out.find("**STOP**"), std::string::npos) << out;
    EXPECT_NE(out.find("Exiting.."), std::string::npos) << out;
    EXPECT_EQ(out.find("CTRL-C"), std::string::npos) << out;
    EXPECT_EQ(out.find("###"), std::string::npos) << out;
    for (int i = 0; i < c.streams; ++i) {
        EXPECT_NE(out.find("VarekDmaReceiver" + std::to_string(i) + " @ Dev#" + std::to_string(i) + ":DMA#0"),
                  std::string::npos)
            << out;
        expectDelivered(out, i, sinks[static_cast<std::size_t>(i)]->finish());
    }
}

INSTANTIATE_TEST_SUITE_P(Pcie, Streaming,
                         ::testing::Values(StreamCase{"polling", {"-b", "16", "-t", "1"}, "0", 1},
                                           StreamCase{"interrupts", {"-I", "-b", "16", "-t", "1"}, "0", 1},
                                           StreamCase{"twoStreams", {"-b", "16", "-t", "1"}, "0,1", 2}),
                         [](const ::testing::TestParamInfo<StreamCase>& item) { return std::string(item.param.name); });

TEST(Pcie, ByteLimitEndsTheRunWithAtLeastTheLimit)
{
    Sink sink;
    ChildProcess vorqi(vorqiArgs({"-b", "16", "-B", "2"}, "0", {&sink}), {true, {RATE}});
    ASSERT_EQ(vorqi.waitForExit(60s), 0) << vorqi.transcript();
    const auto t = totals(vorqi.out(), 0);
    ASSERT_TRUE(t) << vorqi.transcript();
    // What the card had in flight when the limit was reached is still delivered.
    EXPECT_GE(t->received, 2U * 1048576U) << vorqi.transcript();
    EXPECT_EQ(vorqi.out().find("CTRL-C"), std::string::npos) << vorqi.transcript();
    expectDelivered(vorqi.out(), 0, sink.finish());
}

TEST(Pcie, StopWhileWaitingForAnInterruptIsPrompt)
{
    // The card delivers 64 KiB and then stays silent: the receiver thread waits in the driver.
    Sink sink;
    ChildProcess vorqi(vorqiArgs({"-I", "-b", "16"}, "0", {&sink}), {true, {"VORQI_EMU_DMA_BYTES=65536"}});
    ASSERT_TRUE(vorqi.waitForOutput([](const std::string& out) { return rowWithTotals(out, "65536"); }, 30s))
        << vorqi.transcript();
    vorqi.signal(SIGINT);
    ASSERT_EQ(vorqi.waitForExit(10s), 0) << "vorqi did not end within 10 s of Ctrl-C:\n" << vorqi.transcript();
    EXPECT_NE(vorqi.out().find(" CTRL-C pressed"), std::string::npos) << vorqi.transcript();
    EXPECT_NE(vorqi.out().find("Exiting.."), std::string::npos) << vorqi.transcript();
    const auto t = totals(vorqi.out(), 0);
    ASSERT_TRUE(t) << vorqi.transcript();
    EXPECT_EQ(t->received, 65536U);
    expectDelivered(vorqi.out(), 0, sink.finish());
}

struct FailureCase {
    const char* name;
    std::vector<std::string> settings;
    std::string line;
};

class SetupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SetupFailure, EndsWithTheReceiversError)
{
    const FailureCase& c = GetParam();
    ChildProcess vorqi({binary("vorqi"), "-b", "16", "0", "127.0.0.1:9"}, {true, c.settings});
    EXPECT_EQ(vorqi.waitForExit(30s), 1) << vorqi.transcript();
    EXPECT_NE(vorqi.out().find(c.line + "\n"), std::string::npos) << vorqi.transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Pcie, SetupFailure,
    ::testing::Values(FailureCase{"heapBuffer",
                                  {"VORQI_EMU_CMEM=0"},
                                  "### VarekDmaReceiver0: cmem_rcc memory required for PCIe DMA!"},
                      FailureCase{"noDeviceNode",
                                  {"VORQI_EMU_DEVICES=0"},
                                  "### VarekDmaReceiver0: Tavlor open: Failed to open /dev/tavlor"}),
    [](const ::testing::TestParamInfo<FailureCase>& item) { return std::string(item.param.name); });

// A driver request that fails while the stream is being started, switched or stopped.
struct CardErrorCase {
    const char* name;
    std::vector<std::string> options;
    std::string fail;
    // The failure comes after the set-up: the run ends with its totals.
    bool afterSetUp;
};

void PrintTo(const CardErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class CardError : public ::testing::TestWithParam<CardErrorCase> {};

TEST_P(CardError, IsReportedAndEndsTheRunInOrderWithStatusOne)
{
    const CardErrorCase& c = GetParam();
    std::vector<std::string> args{binary("vorqi"), "-b", "16", "-t", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"0", "127.0.0.1:0"});
    ChildProcess vorqi(args, {true, {RATE, "VORQI_EMU_FAIL=" + c.fail}});
    ASSERT_EQ(vorqi.waitForExit(60s), 1) << vorqi.transcript();
    const std::string& out = vorqi.out();
    const std::string request = c.fail.substr(0, c.fail.find(':'));
    const std::size_t reported = out.find("\n### ");
    ASSERT_NE(reported, std::string::npos) << vorqi.transcript();
    EXPECT_NE(out.find(request, reported), std::string::npos) << vorqi.transcript();
    if (c.afterSetUp) {
        EXPECT_NE(out.find("-> Totals #0: "), std::string::npos) << vorqi.transcript();
        EXPECT_TRUE(out.ends_with("Exiting..\n")) << vorqi.transcript();
    } else {
        EXPECT_EQ(out.find("Started VAREK receiver 0"), std::string::npos) << vorqi.transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(Pcie, CardError,
                         ::testing::Values(CardErrorCase{"unmaskAtStart", {"-I"}, "UNMASK_IRQ:1", false},
                                           CardErrorCase{"maskWhenPolling", {}, "MASK_IRQ:1", false},
                                           CardErrorCase{"cancelWhenPolling", {}, "CANCEL_IRQ_WAIT:1", false},
                                           CardErrorCase{"maskAtStop", {"-I"}, "MASK_IRQ:1", true},
                                           CardErrorCase{"cancelAtStop", {"-I"}, "CANCEL_IRQ_WAIT:1", true}),
                         [](const ::testing::TestParamInfo<CardErrorCase>& item) {
                             return std::string(item.param.name);
                         });

// A failed interrupt wait ends the stream: the run still ends in order, but not as a success.
// The card stops after a mebibyte, so the receiver surely waits for an interrupt within the run:
// a receiver that always found data (a slow one, under a sanitizer) never waited before.
TEST(Pcie, StreamEndedByAFailedWaitEndsTheRunWithStatusOne)
{
    ChildProcess vorqi({binary("vorqi"), "-I", "-b", "16", "-t", "1", "0", "127.0.0.1:0"},
                       {true, {RATE, "VORQI_EMU_DMA_BYTES=1048576", "VORQI_EMU_FAIL=WAIT_IRQ:1"}});
    ASSERT_EQ(vorqi.waitForExit(60s), 1) << vorqi.transcript();
    const std::string& out = vorqi.out();
    const std::size_t reported = out.find("\n### ");
    const std::size_t totals = out.find("\n-> Totals #0: ");
    ASSERT_NE(reported, std::string::npos) << out;
    ASSERT_NE(totals, std::string::npos) << out;
    EXPECT_LT(reported, totals) << out;
    EXPECT_TRUE(out.ends_with("Exiting..\n")) << out;
}

TEST(Pcie, DescriptorHeldByAnotherProcessIsReported)
{
    const std::string state =
        (std::filesystem::temp_directory_path() / ("vorqi-pcie-locks-" + std::to_string(getpid()))).string();
    const std::string shared = "VORQI_EMU_STATE=" + state;
    Sink sink;
    ChildProcess holder(vorqiArgs({"-b", "16"}, "0", {&sink}), {true, {RATE, shared}});
    ASSERT_TRUE(holder.waitForOutput("Started DataSender 0", 30s)) << holder.transcript();

    ChildProcess second({binary("vorqi"), "-b", "16", "0", "127.0.0.1:9"}, {true, {shared}});
    EXPECT_EQ(second.waitForExit(30s), 1) << second.transcript();
    EXPECT_NE(second.out().find("### VarekDmaReceiver0: Tavlor open: Some requested resources locked: "
                                "0x10001 (DMA0)\n"),
              std::string::npos)
        << second.transcript();

    holder.signal(SIGINT);
    EXPECT_EQ(holder.waitForExit(30s), 0) << holder.transcript();
    // Ctrl-C ends the run at once: what was still in the ring may go unsent, but what was sent
    // arrived intact.
    const auto t = totals(holder.out(), 0);
    ASSERT_TRUE(t) << holder.transcript();
    EXPECT_GE(sink.finish().bytes, t->sent) << holder.transcript();
    std::filesystem::remove(state);
}

// Runs the test's children in a network namespace of its own whose loopback carries only
// `rate` (tc notation): the forwarder's sends block, as towards a slow destination.
class SlowLoopback {
public:
    explicit SlowLoopback(const std::string& rate)
    {
        original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || unshare(CLONE_NEWNET) != 0) {
            return;
        }
        entered_ = true;
        // The queue holds more than a socket's send buffer, so senders wait rather than lose data.
        const std::string setup =
            "ip link set lo up && tc qdisc add dev lo root tbf rate " + rate + " burst 64kb limit 16mb";
        ready_ = std::system(setup.c_str()) == 0;
    }
    ~SlowLoopback()
    {
        if (entered_) {
            setns(original_, CLONE_NEWNET);
        }
        if (original_ >= 0) {
            close(original_);
        }
    }
    bool ready() const { return ready_; }

private:
    int original_ = -1;
    bool entered_ = false;
    bool ready_ = false;
};

TEST(Pcie, SlowDestinationFillsTheBufferAndHoldsTheCardBack)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to create a network namespace with a rate-limited loopback";
    }
    SlowLoopback loopback("80mbit");
    ASSERT_TRUE(loopback.ready()) << "cannot set up the rate-limited loopback";
    Sink sink;
    // The card runs far faster than the 10 MB/s that the destination takes.
    ChildProcess vorqi(vorqiArgs({"-b", "8"}, "0", {&sink}), {true, {"VORQI_EMU_DMA_RATE=400000000"}});
    ASSERT_EQ(vorqi.waitForExit(60s), 0) << vorqi.transcript();
    const std::string& out = vorqi.out();
    EXPECT_NE(out.find("## FULL occurred ##"), std::string::npos) << out;
    EXPECT_NE(out.find("Exiting.."), std::string::npos) << out;
    const auto t = totals(out, 0);
    ASSERT_TRUE(t) << out;
    // Held back at the frozen software pointer, the card fills the ring once more and stops. A card
    // that was not held back would keep the counters moving, and the run, which has no time limit,
    // would not have ended by itself.
    EXPECT_GE(t->received, 8U * 1048576U) << out;
    expectDelivered(out, 0, sink.finish());
}

}  // namespace
