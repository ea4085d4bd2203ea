// vorqid started as a notify service would be: a unix datagram socket of the test stands in for
// the service manager (NOTIFY_SOCKET), and the test reads what vorqid tells it. Ready comes only
// once vorqid takes calls; the watchdog hears from it while it runs; stopping comes at its end,
// and while a drain still moves on, the stop deadline is pushed out.

#include "tests/integration/ChildProcess.h"
#include "tests/FirstStatus.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/PipelineBuild.h"
#include "tests/integration/StreamTools.h"
#include "tests/integration/VorqidDaemon.h"
#include "daq.grpc.pb.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
namespace rpc = varek::rpc;
using namespace std::chrono_literals;

// The service manager's end: a datagram socket at a path, read on a thread of its own as the
// manager reads it (a socket that nobody reads fills up and blocks the sender), and every message
// read from it kept in order.
class ManagerSocket {
public:
    explicit ManagerSocket(const fs::path& path)
        : m_path(path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.string().size() >= sizeof address.sun_path) {
            ADD_FAILURE() << "socket path too long: " << path;
            return;
        }
        std::memcpy(address.sun_path, path.c_str(), path.string().size());
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot bind " << path << ": " << std::strerror(errno);
            return;
        }
        m_reader = std::thread([this] { read(); });
    }
    ~ManagerSocket()
    {
        m_stop = true;
        if (m_reader.joinable()) {
            m_reader.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        ::unlink(m_path.c_str());
    }
    ManagerSocket(const ManagerSocket&) = delete;
    ManagerSocket& operator=(const ManagerSocket&) = delete;

    // Waits for a message, after the one the last wait found, that holds `line` as one of its
    // lines; false when none came in time.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, timeout, [&] {
            for (; m_next < m_messages.size(); ++m_next) {
                if (holds(m_messages[m_next], line)) {
                    ++m_next;
                    return true;
                }
            }
            return false;
        });
    }

    // Whether a message holds `line` as one of its lines.
    static bool holds(const std::string& message, const std::string& line)
    {
        std::istringstream lines(message);
        for (std::string each; std::getline(lines, each);) {
            if (each == line) {
                return true;
            }
        }
        return false;
    }
    // The first line of any message that begins with prefix, or none.
    std::optional<std::string> firstWith(const std::string& prefix)
    {
        for (const std::string& message : messages()) {
            std::istringstream lines(message);
            for (std::string each; std::getline(lines, each);) {
                if (each.rfind(prefix, 0) == 0) {
                    return each;
                }
            }
        }
        return std::nullopt;
    }
    std::vector<std::string> messages()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::string transcript()
    {
        std::string all;
        for (const std::string& message : messages()) {
            all += "[" + message + "] ";
        }
        return all;
    }

private:
    void read()
    {
        while (!m_stop) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1) {
                continue;
            }
            char buffer[4096];
            const ssize_t size = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (size > 0) {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_messages.emplace_back(buffer, static_cast<std::size_t>(size));
                m_arrived.notify_all();
            }
        }
    }

    fs::path m_path;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    // Guards the messages and the place of the next wait.
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::string> m_messages;
    std::size_t m_next = 0;
    std::thread m_reader;
};

// vorqid on a unix socket of its own, told that a service manager listens at the test's socket
// and, given watchdogUsec, that it wants a sign of life that often.
class NotifiedDaemon : public VorqidDaemon {
public:
    explicit NotifiedDaemon(const std::string& watchdogUsec)
        // Short: a unix socket's path has room for about a hundred bytes.
        : VorqidDaemon("vorqid_notify_" +
                           std::to_string(::testing::UnitTest::GetInstance()->current_test_info()->line()),
                       Unstarted{})
    {
        m_manager = std::make_unique<ManagerSocket>(base() / "notify");
        ChildEnvironment environment;
        environment.settings = {"NOTIFY_SOCKET=" + (base() / "notify").string()};
        if (!watchdogUsec.empty()) {
            environment.settings.push_back("WATCHDOG_USEC=" + watchdogUsec);
        }
        start("unix:" + socket().string(), {}, environment);
    }
    // The manager goes only after vorqid, which may still tell it something.
    ~NotifiedDaemon() override { kill(); }
    NotifiedDaemon(const NotifiedDaemon&) = delete;
    NotifiedDaemon& operator=(const NotifiedDaemon&) = delete;

    fs::path socket() const { return base() / "vorqid.sock"; }
    ManagerSocket& manager() { return *m_manager; }
    std::string transcript() { return process().transcript() + "\nnotifications: " + m_manager->transcript(); }

private:
    std::unique_ptr<ManagerSocket> m_manager;
};

TEST(VorqidNotify, ReadyOnceListeningAliveWhileRunningStoppingAtTheEnd)
{
    NotifiedDaemon daemon("2000000");
    ASSERT_TRUE(daemon.manager().waitFor("READY=1", 20s)) << daemon.transcript();
    EXPECT_TRUE(daemon.answers()) << "READY=1 came before vorqid took calls\n" << daemon.transcript();
    const std::vector<std::string> first = daemon.manager().messages();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(ManagerSocket::holds(first.front(), "READY=1"))
        << "the first message is not READY=1: " << daemon.manager().transcript();
    const auto status = daemon.manager().firstWith("STATUS=");
    ASSERT_TRUE(status) << daemon.manager().transcript();
    EXPECT_NE(status->find(daemon.socket().string()), std::string::npos) << *status;

    // Two pings, so that the watchdog is fed again after the first, not only once.
    for (int ping = 0; ping < 2; ++ping) {
        ASSERT_TRUE(daemon.manager().waitFor("WATCHDOG=1", 20s)) << "ping " << ping << "\n" << daemon.transcript();
    }
    daemon.process().signal(SIGTERM);
    EXPECT_TRUE(daemon.manager().waitFor("STOPPING=1", 20s)) << daemon.transcript();
    EXPECT_EQ(daemon.process().waitForExit(20s), 0) << daemon.transcript();
}

// Without a watchdog asked for, vorqid sends no ping: a manager that did not ask would only log it.
TEST(VorqidNotify, NoPingWithoutAWatchdog)
{
    NotifiedDaemon daemon("");
    ASSERT_TRUE(daemon.manager().waitFor("READY=1", 20s)) << daemon.transcript();
    daemon.process().signal(SIGTERM);
    ASSERT_TRUE(daemon.manager().waitFor("STOPPING=1", 20s)) << daemon.transcript();
    EXPECT_EQ(daemon.process().waitForExit(20s), 0) << daemon.transcript();
    EXPECT_FALSE(daemon.manager().firstWith("WATCHDOG=")) << daemon.manager().transcript();
}

// A run with a backlog that its file consumer still writes when vorqid is told to stop: while
// the drain moves on, the stop deadline is pushed out, and vorqid ends once the drain is done.
TEST(VorqidNotify, ADrainAtShutdownPushesTheStopDeadlineOut)
{
    constexpr std::uint64_t BYTES = 200 * MB;
    // A short watchdog makes vorqid look for progress every 100 ms, often within a short drain.
    NotifiedDaemon daemon("200000");
    ASSERT_TRUE(daemon.manager().waitFor("READY=1", 20s)) << daemon.transcript();
    const int port = closedUdpPort();
    rpc::PipelineConfig pipeline;
    rpc::FileDestination* file = toFiles(udpStream(pipeline, port, 256), "drain");
    // Small writes: a consumer far slower than the stream, so that a backlog waits at the stop.
    file->set_max_chunk_size(64);
    rpc::Empty empty;
    ASSERT_TRUE(daemon.stub().ConfigPipeline(daemon.context().get(), pipeline, &empty).ok());
    rpc::RunProperties run;
    run.set_run_no(7);
    rpc::RunProperties started;
    ASSERT_TRUE(daemon.stub().Start(daemon.context().get(), run, &started).ok());
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(BYTES), "-r", "1000"}), 0);
    rpc::DaqStatus before;
    for (int i = 0; i < 400; ++i) {
        before = firstStatus(daemon.stub(), daemon.context());
        if (before.stream_stats_size() == 1 && before.stream_stats(0).received() >= BYTES) {
            break;
        }
    }
    ASSERT_EQ(before.stream_stats(0).received(), BYTES) << daemon.transcript();
    ASSERT_LT(before.stream_stats(0).consumer_stats(0).consumed() + 20 * MB, BYTES)
        << "no backlog to drain: the consumer kept up";

    daemon.process().signal(SIGTERM);
    ASSERT_TRUE(daemon.manager().waitFor("STOPPING=1", 20s)) << daemon.transcript();
    EXPECT_TRUE(daemon.manager().waitFor("EXTEND_TIMEOUT_USEC=30000000", 60s))
        << "the stop deadline was not pushed out during the drain\n" << daemon.transcript();
    ASSERT_EQ(daemon.process().waitForExit(60s), 0) << daemon.transcript();
    std::uintmax_t written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(daemon.root())) {
        if (entry.path().extension() == ".dat") {
            written += entry.file_size();
        }
    }
    EXPECT_EQ(written, BYTES) << "the drain was cut short";
}

}  // namespace
}  // namespace varek::test
