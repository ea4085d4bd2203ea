// vorqi streaming the emulated card's DMA data to vorqi-udp-sink, run as a user would: the
// emulator preloaded into the unchanged binary, the sink checking the counter pattern byte for
// byte and in order.

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string bin(const std::string& program)
{
    return env("VORQI_BIN_DIR") + "/" + program;
}

// The sanitizer runtime this test was built with, and so vorqi from the same build: it must come
// first in a preload list. Empty in a normal build.
std::string sanitizerRuntime()
{
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find("/libtsan.so") == std::string::npos && name.find("/libasan.so") == std::string::npos) {
                return 0;
            }
            *static_cast<std::string*>(data) = name;
            return 1;
        },
        &found);
    return found;
}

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

// A child process whose standard output and error are collected together. Reading happens while
// the test waits for a text or for the exit, so the child never blocks on a full pipe.
class Child {
public:
    // withEmulator: the emulator is preloaded and `settings` (VORQI_EMU_*=...) configure it;
    // the test's own emulator settings are never passed on.
    Child(const std::vector<std::string>& args, bool withEmulator, const std::vector<std::string>& settings = {})
    {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("VORQI_EMU_", 0) != 0 && entry.rfind("LD_PRELOAD=", 0) != 0) {
                envStrings.push_back(entry);
            }
        }
        if (withEmulator) {
            const std::string runtime = sanitizerRuntime();
            envStrings.push_back("LD_PRELOAD=" + (runtime.empty() ? "" : runtime + " ") + env("VORQI_EMU_LIB"));
            envStrings.insert(envStrings.end(), settings.begin(), settings.end());
        }
        std::vector<char*> envp;
        for (std::string& s : envStrings) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> argStrings = args;
        std::vector<char*> argv;
        for (std::string& s : argStrings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        const int spawned = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << args[0];
            return;
        }
        out_ = fds[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }

    ~Child()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until `condition` holds for the output so far; false after the limit or the end of output.
    bool waitForOutput(const std::function<bool(const std::string&)>& condition, std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (!condition(text_)) {
            if (Clock::now() > deadline || !pump(deadline)) {
                return condition(text_);
            }
        }
        return true;
    }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit)
    {
        return waitForOutput([&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
    }

    // The exit status, or -1 if the child had not ended within the limit (it is killed then).
    int wait(std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                status_ = -1;
                break;
            }
            pump(std::min(deadline, Clock::now() + 50ms));
        }
        while (pump(Clock::now())) {
        }
        return *status_;
    }

    void signal(int number) { kill(pid_, number); }
    const std::string& output() const { return text_; }

private:
    // Reads what is there, waiting until `until` for something to arrive; false at end of output.
    bool pump(Clock::time_point until)
    {
        if (out_ < 0) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd ready{out_, POLLIN, 0};
        poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n > 0) {
                text_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                close(out_);
                out_ = -1;
                return false;
            }
            return true;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
    std::optional<int> status_;
};

// Started before vorqi: listens on a free loopback port and ends a few seconds after the stream.
class Sink {
public:
    Sink() : child_({bin("vorqi-udp-sink"), "-S", "-i", "4", "-t", "120", "127.0.0.1:0"}, false)
    {
        const bool listening = child_.waitForOutput("listening on ", 10s);
        const auto line = lineAfter(child_.output(), "listening on ");
        port_ = listening && line ? line->substr(line->rfind(':') + 1) : "";
        EXPECT_FALSE(port_.empty()) << "the sink did not start: " << child_.output();
    }
    std::string destination() const { return "127.0.0.1:" + port_; }

    struct Verdict {
        bool passed = false;
        std::uint64_t bytes = 0;
    };
    Verdict finish()
    {
        const int status = child_.wait(60s);
        const std::string& out = child_.output();
        Verdict verdict;
        if (const auto line = lineAfter(out, "summary ")) {
            verdict.bytes = std::stoull(field(*line, "bytes="));
            verdict.passed = field(*line, "verdict=") == "PASS" && status == 0;
        }
        EXPECT_TRUE(verdict.passed) << "sink status " << status << ":\n" << out;
        return verdict;
    }

private:
    Child child_;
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
    std::vector<std::string> args{bin("vorqi")};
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
    Child vorqi(vorqiArgs(c.options, c.sources, destinations), true,
                {RATE, "VORQI_EMU_DEVICES=" + std::to_string(c.streams)});
    ASSERT_EQ(vorqi.wait(60s), 0) << vorqi.output();
    const std::string& out = vorqi.output();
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
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(Pcie, ByteLimitEndsTheRunWithAtLeastTheLimit)
{
    Sink sink;
    Child vorqi(vorqiArgs({"-b", "16", "-B", "2"}, "0", {&sink}), true, {RATE});
    ASSERT_EQ(vorqi.wait(60s), 0) << vorqi.output();
    const auto t = totals(vorqi.output(), 0);
    ASSERT_TRUE(t) << vorqi.output();
    // What the card had in flight when the limit was reached is still delivered.
    EXPECT_GE(t->received, 2U * 1048576U) << vorqi.output();
    EXPECT_EQ(vorqi.output().find("CTRL-C"), std::string::npos) << vorqi.output();
    expectDelivered(vorqi.output(), 0, sink.finish());
}

TEST(Pcie, StopWhileWaitingForAnInterruptIsPrompt)
{
    // The card delivers 64 KiB and then stays silent: the receiver thread waits in the driver.
    Sink sink;
    Child vorqi(vorqiArgs({"-I", "-b", "16"}, "0", {&sink}), true, {"VORQI_EMU_DMA_BYTES=65536"});
    ASSERT_TRUE(vorqi.waitForOutput([](const std::string& out) { return rowWithTotals(out, "65536"); }, 30s))
        << vorqi.output();
    vorqi.signal(SIGINT);
    ASSERT_EQ(vorqi.wait(10s), 0) << "vorqi did not end within 10 s of Ctrl-C:\n" << vorqi.output();
    EXPECT_NE(vorqi.output().find(" CTRL-C pressed"), std::string::npos) << vorqi.output();
    EXPECT_NE(vorqi.output().find("Exiting.."), std::string::npos) << vorqi.output();
    const auto t = totals(vorqi.output(), 0);
    ASSERT_TRUE(t) << vorqi.output();
    EXPECT_EQ(t->received, 65536U);
    expectDelivered(vorqi.output(), 0, sink.finish());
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
    Child vorqi({bin("vorqi"), "-b", "16", "0", "127.0.0.1:9"}, true, c.settings);
    EXPECT_EQ(vorqi.wait(30s), 1) << vorqi.output();
    EXPECT_NE(vorqi.output().find(c.line + "\n"), std::string::npos) << vorqi.output();
}

INSTANTIATE_TEST_SUITE_P(
    Pcie, SetupFailure,
    ::testing::Values(FailureCase{"heapBuffer", {"VORQI_EMU_CMEM=0"},
                                  "### VarekDmaReceiver0: cmem_rcc memory required for PCIe DMA!"},
                      FailureCase{"noDeviceNode", {"VORQI_EMU_DEVICES=0"},
                                  "### VarekDmaReceiver0: Tavlor open: Failed to open /dev/tavlor"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(Pcie, DescriptorHeldByAnotherProcessIsReported)
{
    const std::string state =
        (std::filesystem::temp_directory_path() / ("vorqi-pcie-locks-" + std::to_string(getpid()))).string();
    const std::string shared = "VORQI_EMU_STATE=" + state;
    Sink sink;
    Child holder(vorqiArgs({"-b", "16"}, "0", {&sink}), true, {RATE, shared});
    ASSERT_TRUE(holder.waitForOutput("Started DataSender 0", 30s)) << holder.output();

    Child second({bin("vorqi"), "-b", "16", "0", "127.0.0.1:9"}, true, {shared});
    EXPECT_EQ(second.wait(30s), 1) << second.output();
    EXPECT_NE(second.output().find("### VarekDmaReceiver0: Tavlor open: Some requested resources locked: "
                                   "0x10001 (DMA0)\n"),
              std::string::npos)
        << second.output();

    holder.signal(SIGINT);
    EXPECT_EQ(holder.wait(30s), 0) << holder.output();
    // Ctrl-C ends the run at once: what was still in the ring may go unsent, but what was sent
    // arrived intact.
    const auto t = totals(holder.output(), 0);
    ASSERT_TRUE(t) << holder.output();
    EXPECT_GE(sink.finish().bytes, t->sent) << holder.output();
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
        const std::string setup = "ip link set lo up && tc qdisc add dev lo root tbf rate " + rate +
                                  " burst 64kb limit 16mb";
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
    Child vorqi(vorqiArgs({"-b", "8"}, "0", {&sink}), true, {"VORQI_EMU_DMA_RATE=400000000"});
    ASSERT_EQ(vorqi.wait(60s), 0) << vorqi.output();
    const std::string& out = vorqi.output();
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

} // namespace
