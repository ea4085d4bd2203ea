// vorqid's limit of a feed that catches up from the recording, as a user meets it: the pipeline
// check refuses a catch-up that has nothing to read back from and a limit that cannot fit.

#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/VorqidDaemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t RING_MIB = 4;
constexpr std::uint64_t LIMIT = RING_MIB * 1048576;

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

}  // namespace
}  // namespace varek::test
