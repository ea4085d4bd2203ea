// vorqid's typed status and its followers as a user meets them, through vorqi-ctl: status answered
// while a run drains at SIGTERM, followers of the status and of the log that end after the drain
// with a clear message and their own exit status, and Start refusals that carry their code and
// the daemon's text, with no guess at TLS.

#include "tests/integration/ChildProcess.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/StreamTools.h"
#include "tests/integration/VorqidDaemon.h"
#include "vorqid_status.grpc.pb.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
namespace v1 = vorqid::v1;
using namespace std::chrono_literals;

// What vorqi-ctl adds when it cannot tell the service from the connection.
const std::vector<std::string> HINTS = {"TLS", "cannot connect"};
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SHUTTING_DOWN = 6;
constexpr int EXIT_TIMED_OUT = 7;

// vorqid for one test, and the pipeline files and waits of these tests.
class Daemon : public VorqidDaemon {
public:
    explicit Daemon(const std::vector<std::string>& extra = {}, const std::string& tag = "")
        : VorqidDaemon("vorqid_status_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                           tag,
                       extra)
    {
    }

    // vorqi-ctl run to its end; its exit status, none when it did not end in time.
    std::optional<int> run(const std::vector<std::string>& args, std::string* err = nullptr) const
    {
        CtlRun run = runCtl(args, 20s);
        if (err != nullptr) {
            *err = std::move(run.err);
        }
        return run.exit;
    }
    // Waits until every stream has received `bytes`.
    bool waitForReceived(std::uint64_t bytes)
    {
        return waitForStatus(
            [bytes](const v1::RunStatus& now) { return now.streams_size() > 0 && now.streams(0).received() >= bytes; });
    }
};

void expectNoHint(const std::string& err)
{
    for (const std::string& hint : HINTS) {
        EXPECT_EQ(err.find(hint), std::string::npos) << "vorqi-ctl guessed at the connection:\n" << err;
    }
}

// At SIGTERM the run drains (a ZeroMQ pusher without a worker holds it for the drain time):
// meanwhile a plain status is answered and says draining, in a table and as JSON whose counts are
// numbers; the followers of the status (top among them) and of the log see the run's end and then
// exit 6 with vorqid's own text, and vorqid itself exits 0.
TEST(VorqidStatus, AtShutdownStatusIsAnsweredDuringTheDrainAndFollowersEndWithAMessage)
{
    Daemon daemon({"--drain-time", "3"});
    ASSERT_TRUE(daemon.started());
    const int port = closedUdpPort();
    const std::string pipeline = daemon.udpPipeline(
        "drain", port,
        R"({"fileDestination": {"basename": "rec", "noDate": true}}, {"zmqPush": {"endpoint": "tcp://127.0.0.1:*"}})");
    ASSERT_EQ(daemon.run({"config", pipeline}), 0);
    ASSERT_EQ(daemon.run({"start", "1"}), 0);
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(MB), "-r", "100"}), 0);
    ASSERT_TRUE(daemon.waitForReceived(MB)) << daemon.process().out();

    const auto follower = daemon.ctl({"status", "--follow"});
    const auto top = daemon.ctl({"top"});
    const auto log = daemon.ctl({"log", "-f"});
    const auto waiter = daemon.ctl({"wait"});
    ASSERT_TRUE(follower->waitForOutput("Run 1 running", 20s)) << follower->transcript();
    ASSERT_TRUE(top->waitForOutput("Run 1 running", 20s)) << top->transcript();
    ASSERT_TRUE(log->waitForOutput("Run 1 starting", 20s)) << log->transcript();
    daemon.process().signal(SIGTERM);
    ASSERT_TRUE(daemon.process().waitForOutput("vorqid stopping", 10s)) << daemon.process().out();

    const auto table = daemon.ctl({"status"});
    EXPECT_EQ(table->waitForExit(20s), 0) << table->transcript();
    EXPECT_NE(table->out().find("Run 1 draining"), std::string::npos) << table->out();
    // Beside the recording, the pusher catches up by default.
    EXPECT_NE(table->out().find("ZmqPusher       catch_up"), std::string::npos) << table->out();
    const auto json = daemon.ctl({"status", "--json"});
    EXPECT_EQ(json->waitForExit(20s), 0) << json->transcript();
    v1::RunStatus typed;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json->out(), &typed).ok()) << json->out();
    EXPECT_EQ(typed.state(), v1::RUN_STATE_DRAINING) << json->out();
    ASSERT_EQ(typed.streams_size(), 1);
    EXPECT_EQ(typed.streams(0).received(), MB);
    ASSERT_EQ(typed.streams(0).consumers_size(), 2);
    EXPECT_EQ(typed.streams(0).consumers(0).place(), "rec");
    EXPECT_EQ(typed.streams(0).consumers(1).kind(), "ZmqPusher");
    EXPECT_EQ(typed.streams(0).consumers(1).lag(), MB) << "the pusher had no worker to take anything";
    google::protobuf::Value value;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json->out(), &value).ok());
    const auto& stream = value.struct_value().fields().at("streams").list_value().values(0).struct_value().fields();
    EXPECT_EQ(stream.at("received").kind_case(), google::protobuf::Value::kNumberValue) << json->out();

    EXPECT_EQ(follower->waitForExit(20s), EXIT_SHUTTING_DOWN) << follower->transcript();
    EXPECT_NE(follower->err().find("### vorqi-ctl: status: vorqid is shutting down"), std::string::npos)
        << follower->err();
    expectNoHint(follower->err());
    const std::string& shown = follower->out();
    EXPECT_NE(shown.find("Run 1 failed"), std::string::npos) << "the run's final status was not shown:\n" << shown;
    EXPECT_NE(shown.find("left undelivered when the drain time ran out"), std::string::npos) << shown;
    EXPECT_EQ(top->waitForExit(20s), EXIT_SHUTTING_DOWN) << top->transcript();
    EXPECT_NE(top->err().find("### vorqi-ctl: top: vorqid is shutting down"), std::string::npos) << top->err();
    EXPECT_NE(top->out().find("Run 1 failed"), std::string::npos) << "top missed the final status:\n" << top->out();
    expectNoHint(top->err());
    EXPECT_EQ(log->waitForExit(20s), EXIT_SHUTTING_DOWN) << log->transcript();
    EXPECT_NE(log->err().find("### vorqi-ctl: log: vorqid is shutting down"), std::string::npos) << log->err();
    expectNoHint(log->err());
    EXPECT_NE(log->out().find("Run 1 ended"), std::string::npos) << "the log's last lines were lost:\n" << log->out();
    EXPECT_EQ(waiter->waitForExit(20s), EXIT_SHUTTING_DOWN) << waiter->transcript();
    EXPECT_NE(waiter->out().find("Run 1 failed (verdict interrupted)"), std::string::npos) << waiter->transcript();
    EXPECT_EQ(daemon.process().waitForExit(20s), 0) << daemon.process().transcript();
}

// What a stream lost on its way in is in the status, where vorqi would print it: datagrams cut to
// the receiver's size, in the table's loss line and in the JSON's figures.
TEST(VorqidStatus, TheStatusShowsWhatAStreamLostOnItsWayIn)
{
    constexpr int DATAGRAMS = 10;
    constexpr std::uint64_t SIZE = 20000;
    constexpr std::uint64_t KEPT = 16384;
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    const int port = closedUdpPort();
    ASSERT_EQ(daemon.run({"config", daemon.udpPipeline("cut", port, "")}), 0);
    ASSERT_EQ(daemon.run({"start", "1"}), 0);
    ASSERT_EQ(StreamTools::send(port, {"-s", std::to_string(SIZE), "-n", std::to_string(DATAGRAMS), "-r", "1"}), 0);
    ASSERT_TRUE(daemon.waitForReceived(DATAGRAMS * KEPT)) << daemon.process().out();
    const auto table = daemon.ctl({"status"});
    EXPECT_EQ(table->waitForExit(20s), 0) << table->transcript();
    const std::string lost = "-> Lost #0: " + std::to_string(DATAGRAMS) + " cut to 16384 bytes (" +
                             std::to_string(DATAGRAMS * (SIZE - KEPT)) + " B)";
    EXPECT_NE(table->out().find(lost), std::string::npos) << table->out();
    EXPECT_NE(table->out().find("DataDrain"), std::string::npos) << table->out();
    const v1::RunStatus status = daemon.runStatus();
    ASSERT_EQ(status.streams_size(), 1);
    EXPECT_EQ(status.streams(0).loss().cut_datagrams(), static_cast<std::uint64_t>(DATAGRAMS));
    EXPECT_EQ(status.streams(0).loss().cut_bytes(), DATAGRAMS * (SIZE - KEPT));
    EXPECT_EQ(daemon.run({"stop"}), 4) << "a stop of a run that cut datagrams reported no loss";

    // The ended run's typed status has its verdict and the loss as a record with its line.
    const std::string line = "stream 0: " + std::to_string(DATAGRAMS) + " datagrams cut to 16384 bytes (" +
                             std::to_string(DATAGRAMS * (SIZE - KEPT)) + " B cut off)";
    const auto json = daemon.ctl({"status", "--json"});
    EXPECT_EQ(json->waitForExit(20s), 0) << json->transcript();
    v1::RunStatus ended;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json->out(), &ended).ok()) << json->out();
    EXPECT_EQ(ended.verdict(), "lost") << json->out();
    EXPECT_EQ(ended.ended_by(), "stop");
    EXPECT_EQ(ended.verdict_reason(), "it lost data: " + line);
    ASSERT_EQ(ended.streams_size(), 1);
    ASSERT_EQ(ended.streams(0).losses_size(), 1) << json->out();
    EXPECT_EQ(ended.streams(0).losses(0).reason(), "cut");
    EXPECT_EQ(ended.streams(0).losses(0).count(), static_cast<std::uint64_t>(DATAGRAMS));
    EXPECT_EQ(ended.streams(0).losses(0).bytes(), DATAGRAMS * (SIZE - KEPT));
    EXPECT_EQ(ended.streams(0).losses(0).line(), line);
    // wait on a run that is over answers at once with its verdict, as stop did.
    std::string err;
    EXPECT_EQ(daemon.run({"wait"}, &err), 4) << err;
    EXPECT_NE(err.find("### lost: " + line), std::string::npos) << err;
}

// wait follows the run to its end and exits by its verdict; its seconds bound the wait, with an
// exit status of their own, and the run goes on.
TEST(VorqidStatus, WaitExitsByTheRunsVerdictOrWhenItsSecondsRunOut)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    std::string err;
    EXPECT_EQ(daemon.run({"wait"}, &err), EXIT_REFUSED) << err;
    EXPECT_NE(err.find("no run since vorqid started"), std::string::npos) << err;
    ASSERT_EQ(daemon.run({"config", daemon.udpPipeline("drain", closedUdpPort(), "")}), 0);
    ASSERT_EQ(daemon.run({"start", "1", "1"}), 0);
    const auto waiter = daemon.ctl({"wait", "30"});
    EXPECT_EQ(waiter->waitForExit(20s), 0) << waiter->transcript();
    EXPECT_NE(waiter->out().find("Run 1 ended (verdict clean), "), std::string::npos) << waiter->out();

    ASSERT_EQ(daemon.run({"start", "2"}), 0);
    EXPECT_EQ(daemon.run({"wait", "1"}, &err), EXIT_TIMED_OUT) << err;
    EXPECT_NE(err.find("### vorqi-ctl: wait: the run did not end within 1 s"), std::string::npos) << err;
    EXPECT_EQ(daemon.runStatus().state(), v1::RUN_STATE_RUNNING) << "the timed-out wait ended the run";
    const auto json = daemon.ctl({"--json", "wait"});
    EXPECT_EQ(daemon.run({"stop"}), 0);
    EXPECT_EQ(json->waitForExit(20s), 0) << json->transcript();
    v1::RunStatus ended;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json->out(), &ended).ok()) << json->out();
    EXPECT_EQ(ended.run_no(), 2u);
    EXPECT_EQ(ended.verdict(), "clean");
    EXPECT_EQ(ended.ended_by(), "stop");
    EXPECT_EQ(daemon.run({"wait", "soon"}), EXIT_USAGE);
}

// log prints the lines vorqid holds, each after its time, and exits; -n keeps the last ones.
TEST(VorqidStatus, LogDumpsTheHeldLinesWithTheirTimes)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    const auto configured = daemon.ctl({"config", daemon.udpPipeline("a", closedUdpPort(), "")});
    ASSERT_EQ(configured->waitForExit(20s), 0) << configured->transcript();
    EXPECT_EQ(configured->out(), "Pipeline of 1 stream configured\n");
    ASSERT_EQ(daemon.run({"config", daemon.udpPipeline("b", closedUdpPort(), "")}), 0);
    const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z .*)");
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    };
    const auto all = daemon.ctl({"log"});
    ASSERT_EQ(all->waitForExit(20s), 0) << all->transcript();
    const std::vector<std::string> held = lines(all->out());
    ASSERT_GE(held.size(), 3u) << all->out();
    for (const std::string& line : held) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
    EXPECT_TRUE(held.back().ends_with(" Pipeline configured with 1 stream")) << all->out();
    const auto last = daemon.ctl({"log", "-n", "2"});
    ASSERT_EQ(last->waitForExit(20s), 0) << last->transcript();
    EXPECT_EQ(lines(last->out()).size(), 2u) << last->out();
    EXPECT_EQ(lines(last->out()).back(), held.back());
    EXPECT_EQ(daemon.run({"log", "-n"}), EXIT_USAGE);
    EXPECT_EQ(daemon.run({"log", "--tail"}), EXIT_USAGE);
}

// Each refusal of Start has the code of its cause and vorqi-ctl shows the daemon's text alone; a
// refusal for a name already taken leaves no manifest behind.
TEST(VorqidStatus, StartRefusalsCarryTheirCodeAndTheDaemonsText)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    const std::string pipeline =
        daemon.udpPipeline("record", closedUdpPort(), R"({"fileDestination": {"basename": "rec", "noDate": true}})");
    ASSERT_EQ(daemon.run({"config", pipeline}), 0);
    std::ofstream(daemon.root() / "rec_run000001.json") << "{}";
    std::ofstream(daemon.root() / "rec_run000002_s0_0000.dat") << "earlier";
    const auto expectRefused = [](const Daemon& d, const std::string& run, const std::string& text) {
        std::string err;
        EXPECT_EQ(d.run({"start", run}, &err), EXIT_REFUSED) << err;
        EXPECT_NE(err.find(text), std::string::npos) << err;
        expectNoHint(err);
    };
    struct Case {
        const char* what;
        std::string run;
        std::string text;
    };
    const std::vector<Case> taken = {
        {"the manifest exists", "1",
         "rec_run000001.json exists already: an earlier run's manifest is never replaced (code 6)"},
        {"a data file exists", "2",
         "rec_run000002_s0_0000.dat exists already: an earlier run's files are never replaced (code 6)"},
    };
    for (const Case& c : taken) {
        SCOPED_TRACE(c.what);
        expectRefused(daemon, c.run, c.text);
    }
    EXPECT_FALSE(fs::exists(daemon.root() / "rec_run000002.json")) << "a refused run left its manifest";
    ASSERT_EQ(daemon.run({"start", "3"}), 0);
    expectRefused(daemon, "4", "start: run 3 is going on (code 9)");
    EXPECT_EQ(daemon.run({"stop"}), 0);

    Daemon full({"--min-free-space", "1000000T"}, "_full");
    ASSERT_TRUE(full.started());
    ASSERT_EQ(full.run({"config", full.udpPipeline("record", closedUdpPort(),
                                                R"({"fileDestination": {"basename": "rec", "noDate": true}})")}),
              0);
    expectRefused(full, "5", "less than the reserve of 1048576000000 MiB (code 8)");
}

}  // namespace
}  // namespace varek::test
