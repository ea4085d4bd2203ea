// vorqi-ctl's live view and user data against a real vorqid: the status table's figures, top on
// a terminal of its own (refreshed in place, its rates against the frame before, q and Ctrl-C
// that end it and give the terminal back) and on a pipe, user data that is stored as it was
// inserted, and stop's exit status from the run's typed verdict.

#include "tests/integration/ChildProcess.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/StreamTools.h"
#include "tests/integration/VorqidDaemon.h"
#include "vorqid_status.grpc.pb.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
namespace v1 = vorqid::v1;
using namespace std::chrono_literals;

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_RUN_FAILED = 4;
constexpr const char* HOME = "\x1b[H";

class Daemon : public VorqidDaemon {
public:
    Daemon()
        : VorqidDaemon("vorqid_ctl_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
    }

    std::optional<int> run(const std::vector<std::string>& args, std::string* err = nullptr) const
    {
        CtlRun run = runCtl(args, 20s);
        if (err != nullptr) {
            *err = run.err;
        }
        return run.exit;
    }
    // One UDP stream of 16 MiB from `port` to these consumers, in a file of the test.
    std::string pipeline(int port, const std::string& consumers) const
    {
        return udpPipeline("pipeline", port, consumers);
    }
    // Waits until the stream has received `bytes` and its first consumer has handled them.
    bool waitForHandled(std::uint64_t bytes)
    {
        return waitForStatus([bytes](const v1::RunStatus& now) {
            return now.streams_size() > 0 && now.streams(0).consumers_size() > 0 &&
                   now.streams(0).consumers(0).handled() >= bytes;
        });
    }
    // A run of a recording of `MB`, sent and written, going on.
    void recordOneMegabyte()
    {
        const int port = closedUdpPort();
        ASSERT_EQ(run({"config", pipeline(port, R"({"fileDestination": {"basename": "rec", "noDate": true}})")}), 0);
        ASSERT_EQ(run({"start", "1"}), 0);
        ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(MB), "-r", "100"}), 0);
        ASSERT_TRUE(waitForHandled(MB)) << process().out();
    }
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The cells of the table's first row of `kind`, by column title: a right-aligned cell ends where
// its title ends, a left-aligned one (Consumer, Policy, Place) starts where its title starts.
std::map<std::string, std::string> rowOf(const std::vector<std::string>& lines, const std::string& kind)
{
    std::map<std::string, std::string> cells;
    std::size_t header = 0;
    while (header < lines.size() && lines[header].find("| Consumer") == std::string::npos) {
        ++header;
    }
    if (header == lines.size()) {
        return cells;
    }
    const std::string& titles = lines[header];
    for (std::size_t i = header + 2; i < lines.size(); ++i) {
        const std::string& row = lines[i];
        if (row.find("   " + kind + " ") == std::string::npos) {
            continue;
        }
        for (const std::string title : {"Strm", "Recvd[MB/s]", "Sent[MB/s]", "Tot[(M)B]", "Sent[(M)B]", "Lag[(M)B]",
                                        "Lost[(M)B]", "Buf[%]", "Wrap"}) {
            const std::size_t end = titles.find(title) + title.size();
            const std::size_t begin = row.rfind(' ', end - 1);
            cells[title] = row.substr(begin + 1, end - begin - 1);
        }
        for (const std::string title : {"Consumer", "Policy", "Place"}) {
            const std::size_t begin = titles.find(title);
            cells[title] = row.substr(begin, row.find(' ', begin) - begin);
        }
        return cells;
    }
    return cells;
}

// vorqi-ctl on a pseudo-terminal of its own, as at a console: what it writes is read here, what
// is typed here is its input, and the terminal's modes are seen through the terminal's own side.
class OnTerminal {
public:
    explicit OnTerminal(const std::vector<std::string>& argv)
    {
        winsize size{};
        size.ws_row = 50;
        size.ws_col = 200;
        if (::openpty(&m_master, &m_terminal, nullptr, nullptr, &size) != 0) {
            return;
        }
        termios modes{};
        ::tcgetattr(m_terminal, &modes);
        m_initialModes = modes.c_lflag;
        m_pid = ::fork();
        if (m_pid == 0) {
            std::vector<char*> args;
            for (const std::string& arg : argv) {
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            args.push_back(nullptr);
            ::close(m_master);
            if (::login_tty(m_terminal) == 0) {
                ::execv(args[0], args.data());
            }
            ::_exit(127);
        }
        m_exited = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~OnTerminal()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (const int fd : {m_master, m_terminal, m_exited}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    bool started() const { return m_pid > 0 && m_exited >= 0; }
    // The modes the terminal had before the program started.
    tcflag_t initialModes() const { return m_initialModes; }
    const std::string& out() const { return m_out; }
    bool type(const std::string& keys) const
    {
        return ::write(m_master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    // The terminal's local modes now.
    tcflag_t modes() const
    {
        termios now{};
        return ::tcgetattr(m_terminal, &now) == 0 ? now.c_lflag : 0;
    }

    bool waitForOutput(const std::function<bool(const std::string&)>& condition, std::chrono::milliseconds timeout)
    {
        for (const auto deadline = std::chrono::steady_clock::now() + timeout; !condition(m_out);) {
            if (std::chrono::steady_clock::now() >= deadline || !pump(deadline)) {
                return condition(m_out);
            }
        }
        return true;
    }
    std::optional<int> waitForExit(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_status && std::chrono::steady_clock::now() < deadline) {
            pump(deadline);
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return m_status;
    }

private:
    // Reads what the program wrote, or waits for its end, until `deadline`; false once it is over.
    bool pump(std::chrono::steady_clock::time_point deadline)
    {
        pollfd watched[] = {{m_master, POLLIN, 0}, {m_exited, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(watched, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
            return true;
        }
        char buffer[4096];
        const ssize_t got = (watched[0].revents & POLLIN) != 0 ? ::read(m_master, buffer, sizeof buffer) : 0;
        if (got > 0) {
            m_out.append(buffer, static_cast<std::size_t>(got));
            return true;
        }
        return watched[1].revents == 0;
    }

    pid_t m_pid = -1;
    int m_master = -1;
    int m_terminal = -1;
    int m_exited = -1;
    tcflag_t m_initialModes = 0;
    std::string m_out;
    std::optional<int> m_status;
};

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// status prints the run's table once: a row per consumer with its kind, policy, place and the
// stream's and its own figures, each under its column.
TEST(VorqidCtl, StatusPrintsTheTableWithTheRunsFigures)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    daemon.recordOneMegabyte();
    const CtlRun status = daemon.runCtl({"status"}, 20s);
    ASSERT_EQ(status.exit, 0) << status.transcript;
    const std::vector<std::string> lines = linesOf(status.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Run 1 running, ", 0), 0u) << status.out;
    EXPECT_NE(lines[0].find(" (until stopped), manifest " + (daemon.root() / "rec_run000001.json").string()),
              std::string::npos)
        << status.out;
    const auto row = rowOf(lines, "FileWriter");
    ASSERT_FALSE(row.empty()) << status.out;
    EXPECT_EQ(row.at("Strm"), "0");
    EXPECT_EQ(row.at("Consumer"), "FileWriter");
    EXPECT_EQ(row.at("Policy"), "hold");
    EXPECT_EQ(row.at("Place"), "rec");
    EXPECT_EQ(row.at("Tot[(M)B]"), "1.0") << status.out;
    EXPECT_EQ(row.at("Sent[(M)B]"), "1.0") << status.out;
    EXPECT_EQ(row.at("Lag[(M)B]"), "0") << status.out;
    EXPECT_EQ(row.at("Lost[(M)B]"), "0") << status.out;
    EXPECT_EQ(row.at("Buf[%]"), "0") << status.out;
    // Without an earlier status the rate is the run's average: a megabyte over some seconds.
    EXPECT_NE(row.at("Recvd[MB/s]"), "0.0") << status.out;
    EXPECT_EQ(count(status.out, "Run 1 "), 1u) << "status printed more than one table:\n" << status.out;
    EXPECT_EQ(status.out.find('\x1b'), std::string::npos) << "status steered a terminal";
}

// On a terminal top draws the table in place once a second, its rates against the frame before
// (nothing more arrives: 0.0); it takes the terminal's keys one by one without echo, and q or
// Ctrl-C ends it with 0 and the terminal's modes as they were.
TEST(VorqidCtl, TopOnATerminalRefreshesInPlaceAndGivesTheTerminalBack)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    daemon.recordOneMegabyte();
    struct Case {
        const char* what;
        std::string keys;
    };
    for (const Case& c : {Case{"q", "q"}, Case{"Ctrl-C", "\x03"}}) {
        SCOPED_TRACE(c.what);
        OnTerminal top({binary("vorqi-ctl"), "--address", daemon.address(), "top"});
        ASSERT_TRUE(top.started());
        ASSERT_TRUE(top.waitForOutput([](const std::string& out) { return count(out, HOME) >= 3; }, 20s)) << top.out();
        EXPECT_EQ(top.modes() & (ICANON | ECHO), 0u) << "top left the terminal in line mode or echoing";
        EXPECT_EQ(top.out().rfind("\x1b[2J", 0), 0u) << "the screen was not cleared first";
        const std::string& out = top.out();
        const std::size_t last = out.rfind(HOME);
        const std::size_t second = out.rfind(HOME, last - 1);
        std::string frame = out.substr(second + 3, last - second - 3);
        std::string plain;
        for (std::size_t at = 0; at < frame.size();) {
            const std::size_t escape = frame.find('\x1b', at);
            plain += frame.substr(at, escape - at);
            at = escape == std::string::npos ? frame.size() : frame.find_first_of("HJK", escape) + 1;
        }
        std::erase(plain, '\r');
        const std::vector<std::string> lines = linesOf(plain);
        ASSERT_FALSE(lines.empty()) << out;
        EXPECT_EQ(lines[0].rfind("Run 1 running, ", 0), 0u) << plain;
        EXPECT_EQ(lines.back(), "q or Ctrl-C: quit") << plain;
        const auto row = rowOf(lines, "FileWriter");
        ASSERT_FALSE(row.empty()) << plain;
        EXPECT_EQ(row.at("Tot[(M)B]"), "1.0") << plain;
        EXPECT_EQ(row.at("Sent[(M)B]"), "1.0") << plain;
        EXPECT_EQ(row.at("Recvd[MB/s]"), "0.0") << "the rate is not against the frame before:\n" << plain;
        EXPECT_EQ(row.at("Sent[MB/s]"), "0.0") << plain;

        ASSERT_TRUE(top.type(c.keys));
        EXPECT_EQ(top.waitForExit(10s), 0) << top.out();
        EXPECT_EQ(top.modes(), top.initialModes()) << "the terminal's modes were not restored";
        EXPECT_EQ(top.out().find("\nq"), std::string::npos) << "the key was echoed";
    }
}

// Where standard output is no terminal, top prints one plain table a second; a reader that goes
// (head) ends it, and so does SIGINT, both with 0.
TEST(VorqidCtl, TopOnAPipePrintsPlainTablesAndEndsWithItsReader)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    daemon.recordOneMegabyte();
    ChildProcess piped({"sh", "-c", "\"$0\" --address \"$1\" top | head -n 10", binary("vorqi-ctl"), daemon.address()});
    EXPECT_EQ(piped.waitForExit(20s), 0) << piped.transcript();
    EXPECT_EQ(piped.outLines().size(), 10u) << piped.out();

    const auto top = daemon.ctl({"top"});
    ASSERT_TRUE(top->waitForOutput([](const std::string& out) { return count(out, "Run 1 running") >= 2; }, 20s))
        << top->transcript();
    top->signal(SIGINT);
    EXPECT_EQ(top->waitForExit(10s), 0) << top->transcript();
    EXPECT_EQ(top->out().find('\x1b'), std::string::npos) << "top steered what is no terminal:\n" << top->out();
    const auto row = rowOf(linesOf(top->out()), "FileWriter");
    ASSERT_FALSE(row.empty()) << top->out();
    EXPECT_EQ(row.at("Tot[(M)B]"), "1.0") << top->out();
    EXPECT_EQ(daemon.run({"top", "now"}), EXIT_USAGE);
}

// User data goes into the recording as it was given, on the command line or on standard input:
// the frame's json field holds the very text, whatever it quotes; what vorqid cannot take is
// refused with its reason.
TEST(VorqidCtl, UserDataIsStoredAsInserted)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    std::string err;
    EXPECT_EQ(daemon.run({"userdata", "{}"}, &err), EXIT_REFUSED) << err;
    EXPECT_NE(err.find("### vorqi-ctl: userdata: vorqid did not take it: no run is going on"), std::string::npos)
        << err;
    daemon.recordOneMegabyte();

    struct Case {
        const char* what;
        std::string text;
        bool input;
    };
    const std::vector<Case> cases = {
        {"an object", R"({"sample": "Si-7", "bias_V": 150, "t": [1, 2.5e-3, null, true]})", false},
        {"quotes, escapes and markup", R"({"note": "a \"b\" \\ c <d> & é\n"})", false},
        {"a bare string", R"("Si-7")", false},
        {"a number", "42", false},
        {"an object on standard input", R"({"from": "stdin", "lines": ["x", "y"]})", true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string id = std::to_string(i);
        if (cases[i].input) {
            ChildProcess fed({"sh", "-c",
                              "printf '%s\\n' \"$1\" | \"$0\" --address \"$2\" userdata --content-id \"$3\" -",
                              binary("vorqi-ctl"), cases[i].text, daemon.address(), id});
            EXPECT_EQ(fed.waitForExit(20s), 0) << fed.transcript();
        } else {
            const CtlRun run = daemon.runCtl({"userdata", "--content-id", id, cases[i].text}, 20s);
            EXPECT_EQ(run.exit, 0) << run.transcript;
            EXPECT_EQ(run.out, "User data inserted into stream 0\n");
        }
    }
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{"userdata", "{\"open\": "}, "### vorqi-ctl: userdata: not JSON: "},
        {{"userdata", "--stream", "3", "{}"},
         "### vorqi-ctl: userdata: stream_idx: 3 is not one of the 1 streams (code 3)"},
        {{"userdata"}, "### vorqi-ctl: userdata takes one JSON text"},
        {{"userdata", "{}", "{}"}, "### vorqi-ctl: userdata takes one JSON text"},
        {{"userdata", "--stream", "x", "{}"}, "### vorqi-ctl: userdata takes one JSON text"},
        {{"userdata", "{}", "--content-id"}, "### vorqi-ctl: --content-id needs a number"},
    };
    for (const auto& [args, text] : refusals) {
        const CtlRun run = daemon.runCtl(args, 20s);
        EXPECT_NE(run.exit, 0) << run.transcript;
        EXPECT_NE(run.err.find(text), std::string::npos) << run.transcript;
    }
    EXPECT_EQ(daemon.run({"userdata", "{\"open\": "}), EXIT_USAGE);
    EXPECT_EQ(daemon.run({"stop"}), 0);

    const std::vector<std::string> lines = linesOf(readFile(daemon.root() / "rec_run000001_s0.userdata.jsonl"));
    ASSERT_EQ(lines.size(), cases.size()) << "a refused frame was stored, or a taken one was not";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        google::protobuf::Struct line;
        ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(lines[i], &line).ok()) << lines[i];
        EXPECT_EQ(line.fields().at("offset").number_value(), static_cast<double>(MB));
        const auto& frame = line.fields().at("frame").struct_value().fields();
        EXPECT_EQ(frame.at("content_id").number_value(), static_cast<double>(i));
        EXPECT_EQ(frame.at("json").string_value(), cases[i].text) << lines[i];
    }
}

// stop's exit status is the run's typed verdict: 0 for a clean run, 4 with a line per loss and
// the summary for one that lost data; a second stop hands over the same verdict.
TEST(VorqidCtl, StopExitsByTheTypedVerdict)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    daemon.recordOneMegabyte();
    const CtlRun clean = daemon.runCtl({"stop"}, 20s);
    EXPECT_EQ(clean.exit, 0) << clean.transcript;
    EXPECT_NE(clean.out.find("Run 1 ended (verdict clean), "), std::string::npos) << clean.out;
    EXPECT_EQ(rowOf(linesOf(clean.out), "FileWriter").at("Sent[(M)B]"), "1.0") << clean.out;

    const int port = closedUdpPort();
    ASSERT_EQ(daemon.run({"config", daemon.pipeline(port, "")}), 0);
    ASSERT_EQ(daemon.run({"start", "2"}), 0);
    StreamTools::sendDatagram(port, 20000, 0);
    ASSERT_TRUE(daemon.waitForHandled(16384)) << daemon.process().out();
    const std::string loss = "### lost: stream 0: 1 datagram cut to 16384 bytes (3616 B cut off)\n";
    for (const char* again : {"first", "second"}) {
        SCOPED_TRACE(again);
        const CtlRun lost = daemon.runCtl({"stop"}, 20s);
        EXPECT_EQ(lost.exit, EXIT_RUN_FAILED) << lost.transcript;
        EXPECT_NE(lost.err.find(loss), std::string::npos) << lost.err;
        EXPECT_NE(lost.err.find("### vorqi-ctl: the run lost data (1 loss; see its final status)\n"), std::string::npos)
            << lost.err;
        EXPECT_NE(lost.out.find("Run 2 ended (verdict lost), "), std::string::npos) << lost.out;
    }
}

}  // namespace
}  // namespace varek::test
