// vorqid's limit of a feed that catches up from the recording, as a user meets it: the pipeline
// check refuses a catch-up that has nothing to read back from and a limit that cannot fit, and a
// pusher that no worker ever reads falls behind past its limit, gives up, leaves the rest of the
// stream undelivered, and the run's verdict and "vorqi-ctl stop" say so while the recording beside
// it gets every byte.

#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/StreamTools.h"
#include "tests/integration/VorqidDaemon.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t RING_MIB = 4;
constexpr std::uint64_t LIMIT = RING_MIB * 1048576;
// Four limits' worth: the pusher falls past its limit long before the stream ends.
constexpr std::uint64_t BYTES = 16 * MB;
// Its manifest is limit_run000035.json.
constexpr std::uint32_t RUN = 35;

// A pipeline of one UDP stream from `port` into a ring of RING_MIB, to these consumers, written to
// `name`.json in the daemon's base.
std::string pipeline(const VorqidDaemon& daemon, const std::string& name, int port, const std::string& consumers)
{
    const fs::path file = daemon.base() / (name + ".json");
    std::ofstream(file) << R"({"streams": [{"receiver": {"xgbeAddress": {"host": "127.0.0.1", "port": )" << port
                        << R"(}, "bufferSize": )" << RING_MIB << R"(}, "consumers": [)" << consumers << "]}]}";
    return file.string();
}

const std::string RECORDING = R"({"fileDestination": {"basename": "limit", "noDate": true}})";

std::string pusher(const std::string& more)
{
    return R"({"zmqPush": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": 65536})" + more + "}";
}

google::protobuf::Struct readManifest(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    google::protobuf::Struct manifest;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text, &manifest).ok()) << path << ":\n" << text;
    return manifest;
}

const google::protobuf::Value& field(const google::protobuf::Struct& object, const std::string& name)
{
    static const google::protobuf::Value none;
    const auto found = object.fields().find(name);
    return found == object.fields().end() ? none : found->second;
}

// The config's refusals name the field and say why, and change nothing: the daemon takes a
// fitting pipeline right after.
TEST(VorqidCatchUpLimit, TheCheckRefusesACatchUpWithoutARecordingAndALimitThatCannotFit)
{
    VorqidDaemon daemon("vorqid_catch_up_refusals");
    ASSERT_TRUE(daemon.started()) << daemon.process().transcript();
    const int port = closedUdpPort();
    const struct {
        const char* name;
        std::string consumers;
        std::string says;
    } refused[] = {
        {"alone", pusher(R"(, "lagPolicy": "LAG_POLICY_CATCH_UP")"),
         "streams[0].consumers[0].lagPolicy: LAG_POLICY_CATCH_UP reads back from the stream's recording, and no "
         "fileDestination consumer records streams[0]"},
        {"detaching", RECORDING + "," + pusher(R"(, "lagPolicy": "LAG_POLICY_DETACH", "catchUpLimitSeconds": 60)"),
         "streams[0].consumers[1].catchUpLimitSeconds: a limit of LAG_POLICY_CATCH_UP, which this consumer does not "
         "run with"},
        {"small", RECORDING + "," + pusher(R"(, "catchUpLimitBytes": 1048576)"),
         "streams[0].consumers[1].catchUpLimitBytes: 1048576 B is below the stream's ring of 4 MiB"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const CtlRun run = daemon.runCtl({"config", pipeline(daemon, c.name, port, c.consumers)}, 20s);
        EXPECT_EQ(run.exit, 1) << run.transcript;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.transcript;
    }
    const std::string fitting = RECORDING + "," + pusher(", \"catchUpLimitBytes\": " + std::to_string(LIMIT));
    const CtlRun taken = daemon.runCtl({"config", pipeline(daemon, "fitting", port, fitting)}, 20s);
    EXPECT_EQ(taken.exit, 0) << taken.transcript;
}

// A pusher beside the recording catches up by default; with no worker at all it falls behind
// past its limit, gives up, and everything it did not deliver (here the whole stream) is its loss.
TEST(VorqidCatchUpLimit, AFeedPastItsLimitGivesUpAndTheVerdictSaysSo)
{
    VorqidDaemon daemon("vorqid_catch_up_limit", {"--drain-time", "1"});
    ASSERT_TRUE(daemon.started()) << daemon.process().transcript();
    const int port = closedUdpPort();
    const std::string consumers = RECORDING + "," + pusher(", \"catchUpLimitBytes\": " + std::to_string(LIMIT));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"config", pipeline(daemon, "limit", port, consumers)},
          std::vector<std::string>{"start", std::to_string(RUN), "0"}}) {
        const CtlRun run = daemon.runCtl(args, 20s);
        ASSERT_EQ(run.exit, 0) << run.transcript;
    }
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(BYTES), "-r", "50"}), 0);
    const std::string gaveUp = "past its catch-up limit of " + std::to_string(LIMIT) + " B";
    vorqid::v1::RunStatus seen;
    ASSERT_TRUE(daemon.waitForStatus([&](const vorqid::v1::RunStatus& status) {
        seen = status;
        return status.streams_size() == 1 && status.streams(0).received() == BYTES &&
               status.streams(0).consumers_size() == 2 &&
               status.streams(0).consumers(1).error().find(gaveUp) != std::string::npos;
    })) << seen.DebugString()
        << daemon.process().out();
    const vorqid::v1::ConsumerState& feed = seen.streams(0).consumers(1);
    EXPECT_EQ(feed.lag_policy(), vorqid::v1::LAG_POLICY_CATCH_UP);
    EXPECT_EQ(feed.catch_up_limit_bytes(), LIMIT);
    EXPECT_FALSE(feed.from_recording()) << "a feed that gave up reads nothing more";
    EXPECT_EQ(feed.handled(), 0u);

    const std::string line = "stream 0 consumer 1 (ZmqPusher): " + std::to_string(BYTES) +
                             " B undelivered: it fell further behind than its catch-up limit of " +
                             std::to_string(LIMIT) + " B";
    const CtlRun stop = daemon.runCtl({"stop"}, 30s);
    EXPECT_EQ(stop.exit, 4) << stop.transcript;
    EXPECT_NE(stop.err.find("### lost: " + line + "\n"), std::string::npos) << stop.transcript;

    const vorqid::v1::RunStatus final = daemon.runStatus();
    EXPECT_EQ(final.verdict(), "lost");
    EXPECT_EQ(final.verdict_reason(), "it lost data: " + line);

    const google::protobuf::Struct manifest = readManifest(daemon.root() / "limit_run000035.json");
    EXPECT_EQ(field(manifest, "verdict").string_value(), "lost");
    EXPECT_EQ(field(manifest, "error").string_value(), "it lost data: " + line);
    const auto& stream = field(manifest, "streams").list_value().values(0).struct_value();
    EXPECT_FALSE(field(stream, "full").bool_value()) << "the pusher held the ring";
    const auto& records = field(stream, "consumers").list_value();
    ASSERT_EQ(records.values_size(), 2);
    const auto& recording = records.values(0).struct_value();
    const auto& gaveUpFeed = records.values(1).struct_value();
    EXPECT_EQ(field(recording, "handled").string_value(), std::to_string(BYTES)) << "the recording lost data";
    EXPECT_EQ(field(gaveUpFeed, "lag_policy").string_value(), "catch_up");
    EXPECT_EQ(field(gaveUpFeed, "catch_up_limit_bytes").string_value(), std::to_string(LIMIT));
    EXPECT_EQ(field(gaveUpFeed, "undelivered").string_value(), std::to_string(BYTES));
    EXPECT_NE(field(gaveUpFeed, "error").string_value().find(gaveUp), std::string::npos);
}

}  // namespace
}  // namespace varek::test
