// One table over vorqid's consumer kinds and what their destinations do to them: a stop that finds
// a backlog, a destination that is away, one that is slow. Each row runs its own vorqid with one
// UDP stream into a small ring, a recording beside the consumer under test (unless that is the
// recording), and says what the end must show: every consumer's balance, which of the counts of
// the consumer under test are none, some or all of the stream, whether it held the ring until the
// full rule ended the intake, the exit status of vorqi-ctl stop, the error the manifest keeps, the
// run's verdict and the exit status of vorqi-ctl verify.

#include "tests/integration/ChildProcess.h"
#include "tests/KafkaMockCluster.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/StreamTools.h"
#include "tests/integration/VorqidDaemon.h"
#include "tests/WaitFor.h"
#include "tests/ZmqChunkReader.h"
#include "daq.grpc.pb.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
namespace rpc = varek::rpc;
using namespace std::chrono_literals;

constexpr int RING_MIB = 4;
// Less than a detaching consumer's share of the ring, so that a destination that comes late still
// gets all of it.
constexpr std::uint64_t BACKLOG_BYTES = 1 * MB;
// Nearly four rings: a consumer that held the ring would end the intake long before the end.
constexpr std::uint64_t FLOOD_BYTES = 16 * MB;
constexpr const char* SEND_RATE = "50";
// Sent first to a ZeroMQ reader that is there from the start.
constexpr std::uint64_t PRIMER_BYTES = 100000;
constexpr int PRIMER_TRIES = 20;
constexpr const char* DRAIN_SECONDS = "1";
// A recording that may hold no more than this per file meets a full disk early.
constexpr rlim_t SMALL_DISK = 1048576;
constexpr std::uint64_t CHUNK = 65536;
// A worker or viewer this slow takes about one MB/s of the 50 the stream brings.
constexpr auto SLOW_READER_PAUSE = std::chrono::milliseconds(50);
constexpr int SLOW_READER_BUFFER = 16384;
constexpr int SLOW_BROKER_MS = 300;
constexpr std::uint32_t RUN = 1;
const std::string TOPIC = "table";

enum class Situation { backlog, away, slow };
// Of the stream's received bytes: none, some but not all, all, or whatever the timing gives.
enum class Count { none, some, all, any };

struct Counts {
    Count handled;
    Count flushed;
    Count dropped;
    Count undelivered;
};

struct Row {
    std::string kind;
    Situation situation;
    // The pipeline's lag_policy for the consumer under test; "" for its kind's default.
    std::string policy;
    Counts counts;
    // It held the ring until the full rule ended the stream's intake.
    bool endsTheIntake;
    int stopExit;
    // Part of the consumer's error in the manifest; "" for none.
    std::string error;
    // The manifest's verdict and vorqi-ctl verify's exit status.
    std::string verdict;
    int verifyExit;
};

std::string nameOf(Situation situation)
{
    switch (situation) {
    case Situation::backlog:
        return "stopped_with_a_backlog";
    case Situation::away:
        return "destination_away";
    case Situation::slow:
        break;
    }
    return "destination_slow";
}

std::string rowName(const Row& row)
{
    return row.kind + "_" + nameOf(row.situation) + (row.policy.empty() ? "" : "_" + row.policy);
}

// gtest names a row by this, not by its bytes.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << rowName(row);
}

// The file-size limit that the daemons started in its scope inherit: a disk that fills.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &m_saved); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
};

// vorqid for one row, and vorqi-ctl as a row runs it.
class Daemon : public VorqidDaemon {
public:
    Daemon(const std::string& name, const std::vector<std::string>& extra)
        : VorqidDaemon("vorqid_table_" + name, extra)
    {
    }

    // vorqi-ctl against the daemon: its exit status, with what it printed in `output`.
    std::optional<int> ctl(const std::vector<std::string>& args, std::string& output) const
    {
        CtlRun run = runCtl(args, 60s);
        output = std::move(run.transcript);
        return run.exit;
    }
};

// What stands for the destination of the consumer under test.
struct Peer {
    std::unique_ptr<MockCluster> cluster;
    std::unique_ptr<LoopbackSocket> socket;
    zmq::context_t context;
    std::unique_ptr<ChunkReader> reader;
};

std::string policyField(const Row& row)
{
    return row.policy.empty() ? "" : ", \"lagPolicy\": \"LAG_POLICY_" + row.policy + "\"";
}

// The consumer under test as the pipeline's JSON gives it, with its destination made in `peer`.
std::string consumerUnderTest(const Row& row, Peer& peer)
{
    const std::string policy = policyField(row);
    if (row.kind == "file") {
        return R"({"fileDestination": {"basename": "table", "noDate": true})" + policy + "}";
    }
    if (row.kind == "udp") {
        int port = closedUdpPort();
        if (row.situation != Situation::away) {
            // Never read: room for the whole backlog, or for a few datagrams of a slow reader.
            peer.socket = std::make_unique<LoopbackSocket>(row.situation == Situation::backlog ? 1 << 24 : 4096);
            port = peer.socket->port();
        }
        return R"({"udpAddress": {"host": "127.0.0.1", "port": )" + std::to_string(port) + "}" + policy + "}";
    }
    if (row.kind == "zmq_push" || row.kind == "zmq_pub") {
        return std::string("{\"") + (row.kind == "zmq_push" ? "zmqPush" : "zmqPub") +
               R"(": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": )" + std::to_string(CHUNK) + "}" + policy + "}";
    }
    peer.cluster = std::make_unique<MockCluster>(TOPIC, 1);
    if (row.situation == Situation::away) {
        peer.cluster->setAllBrokers(false);
    } else if (row.situation == Situation::slow) {
        peer.cluster->delayAllBrokers(SLOW_BROKER_MS);
    }
    return R"({"kafka": {"topic": ")" + TOPIC + R"(", "messageSize": )" + std::to_string(CHUNK) +
           R"(, "properties": {"bootstrap.servers": ")" + peer.cluster->bootstraps() + R"(", "log_level": "0"}})" +
           policy + "}";
}

// A ZeroMQ worker or viewer on the consumer's endpoint, slow when the row says so.
void connectReader(const Row& row, Peer& peer, const std::string& endpoint)
{
    const auto type = row.kind == "zmq_push" ? zmq::socket_type::pull : zmq::socket_type::sub;
    if (row.situation != Situation::slow) {
        peer.reader = std::make_unique<ChunkReader>(peer.context, type, endpoint);
        return;
    }
    // A reader that holds little, as ChunkReader's viewer does: its queue and the kernel's fill
    // after a few chunks, and the consumer feels the pause.
    peer.reader = std::make_unique<ChunkReader>(peer.context, type, endpoint, SLOW_READER_PAUSE, [](zmq::socket_t& s) {
        s.set(zmq::sockopt::rcvhwm, 1);
        s.set(zmq::sockopt::rcvbuf, SLOW_READER_BUFFER);
    });
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const google::protobuf::Value& field(const google::protobuf::Struct& object, const std::string& name)
{
    static const google::protobuf::Value none;
    const auto found = object.fields().find(name);
    return found == object.fields().end() ? none : found->second;
}

// A 64-bit count of the manifest: JSON has it as a string of digits, and leaves out a zero.
std::uint64_t count(const google::protobuf::Struct& object, const std::string& name)
{
    const std::string& text = field(object, name).string_value();
    return text.empty() ? 0 : std::stoull(text);
}

void expectCount(const char* what, std::uint64_t value, std::uint64_t received, Count expected)
{
    switch (expected) {
    case Count::none:
        EXPECT_EQ(value, 0u) << what;
        break;
    case Count::some:
        EXPECT_GT(value, 0u) << what;
        EXPECT_LT(value, received) << what;
        break;
    case Count::all:
        EXPECT_EQ(value, received) << what;
        break;
    case Count::any:
        break;
    }
}

// Waits until the stream has received `bytes`, or its ring has filled and the intake ended.
bool waitForIntake(Daemon& daemon, std::uint64_t bytes)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const rpc::DaqStatus now = daemon.status();
        if (now.stream_stats_size() == 1 && now.stream_stats(0).received() >= bytes) {
            return true;
        }
        // Between two status calls, the daemon's line of a full ring is awaited.
        if (daemon.process().waitForOutput("## FULL occurred ##", 50ms)) {
            return true;
        }
    }
    return false;
}

class ConsumerTable : public ::testing::TestWithParam<Row> {};

TEST_P(ConsumerTable, EveryByteIsAccountedForAndOnlyAHolderEndsTheIntake)
{
    const Row& row = GetParam();
    Peer peer;
    const std::string underTest = consumerUnderTest(row, peer);
    const bool recordingBeside = row.kind != "file";
    std::unique_ptr<Daemon> daemon;
    {
        std::optional<FileSizeLimit> smallDisk;
        if (row.kind == "file" && row.situation == Situation::away) {
            smallDisk.emplace(SMALL_DISK);
        }
        daemon = std::make_unique<Daemon>(rowName(row), std::vector<std::string>{"--drain-time", DRAIN_SECONDS});
    }
    ASSERT_TRUE(daemon->started());
    const int port = closedUdpPort();
    const fs::path pipeline = daemon->base() / "table.json";
    std::ofstream(pipeline) << R"({"streams": [{"receiver": {"xgbeAddress": {"host": "127.0.0.1", "port": )" << port
                            << R"(}, "bufferSize": )" << RING_MIB << R"(}, "consumers": [)"
                            << (recordingBeside ? R"({"fileDestination": {"basename": "table", "noDate": true}},)" : "")
                            << underTest << "]}]}";
    std::string output;
    ASSERT_EQ(daemon->ctl({"config", pipeline.string()}, output), 0) << output;
    ASSERT_EQ(daemon->ctl({"start", std::to_string(RUN), "0"}, output), 0) << output;
    const int index = recordingBeside ? 1 : 0;
    const bool zmq = row.kind == "zmq_push" || row.kind == "zmq_pub";
    std::string endpoint;
    if (zmq) {
        const rpc::DaqStatus started = daemon->status();
        ASSERT_EQ(started.stream_stats_size(), 1);
        ASSERT_GT(started.stream_stats(0).consumer_stats_size(), index);
        ASSERT_GE(started.stream_stats(0).consumer_stats(index).artifacts_size(), 1);
        endpoint = started.stream_stats(0).consumer_stats(index).artifacts(0);
    }
    // A worker that comes once the stream is in makes the stop find the whole backlog waiting.
    const bool lateWorker = row.kind == "zmq_push" && row.situation == Situation::backlog;
    if (zmq && row.situation != Situation::away && !lateWorker) {
        connectReader(row, peer, endpoint);
    }

    const std::uint64_t sent = row.situation == Situation::backlog ? BACKLOG_BYTES : FLOOD_BYTES;
    std::uint64_t primed = 0;
    if (peer.reader) {
        // A viewer's subscription takes a moment to reach the publisher, which gives chunks to
        // nobody until then: the stream starts once the reader has had some of it.
        for (int tries = 0; tries < PRIMER_TRIES && peer.reader->bytes() == 0; ++tries) {
            ASSERT_EQ(StreamTools::send(
                          port, {"-o", std::to_string(primed), "-b", std::to_string(PRIMER_BYTES), "-r", SEND_RATE}),
                      0);
            primed += PRIMER_BYTES;
            varek::test::waitFor([&] { return peer.reader->bytes() != 0; }, 500ms);
        }
        ASSERT_NE(peer.reader->bytes(), 0u) << daemon->process().transcript();
    }
    ASSERT_EQ(
        StreamTools::send(port, {"-o", std::to_string(primed), "-b", std::to_string(sent - primed), "-r", SEND_RATE}),
        0);
    ASSERT_TRUE(waitForIntake(*daemon, sent)) << daemon->process().transcript();
    if (lateWorker) {
        connectReader(row, peer, endpoint);
    }
    EXPECT_EQ(daemon->ctl({"stop"}, output), row.stopExit) << output;
    if (!row.error.empty()) {
        EXPECT_NE(output.find(row.error), std::string::npos) << output;
    }

    google::protobuf::Struct manifest;
    const auto parsed =
        google::protobuf::util::JsonStringToMessage(readFile(daemon->root() / "table_run000001.json"), &manifest);
    ASSERT_TRUE(parsed.ok()) << parsed.ToString();
    const auto& streams = field(manifest, "streams").list_value();
    ASSERT_EQ(streams.values_size(), 1);
    const auto& stream = streams.values(0).struct_value();
    const std::uint64_t received = count(stream, "received");
    const auto& consumers = field(stream, "consumers").list_value();
    ASSERT_EQ(consumers.values_size(), index + 1);
    const auto& recorded = consumers.values(0).struct_value();
    for (const auto& consumer : consumers.values()) {
        const auto& c = consumer.struct_value();
        EXPECT_EQ(received, count(c, "handled") + count(c, "flushed") + count(c, "dropped") + count(c, "undelivered"))
            << "consumer " << count(c, "index") << " does not balance";
    }

    EXPECT_EQ(field(stream, "full").bool_value(), row.endsTheIntake);
    if (row.endsTheIntake) {
        EXPECT_LT(received, sent);
    } else {
        EXPECT_EQ(received, sent) << "the intake ended early:\n" << daemon->process().out();
    }
    if (recordingBeside) {
        EXPECT_EQ(count(recorded, "handled"), received) << "the recording beside it lost data";
        EXPECT_EQ(field(recorded, "error").string_value(), "");
    }

    const auto& c = consumers.values(index).struct_value();
    std::string shown;
    (void)google::protobuf::util::MessageToJsonString(c, &shown);
    SCOPED_TRACE(shown);
    expectCount("handled", count(c, "handled"), received, row.counts.handled);
    expectCount("flushed", count(c, "flushed"), received, row.counts.flushed);
    expectCount("dropped", count(c, "dropped"), received, row.counts.dropped);
    expectCount("undelivered", count(c, "undelivered"), received, row.counts.undelivered);
    const std::string error = field(c, "error").string_value();
    if (row.error.empty()) {
        EXPECT_EQ(error, "");
    } else {
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    EXPECT_EQ(field(manifest, "verdict").string_value(), row.verdict);
    EXPECT_EQ(field(manifest, "complete").bool_value(), row.verdict == "clean");
    ChildProcess verify({binary("vorqi-ctl"), "verify", (daemon->root() / "table_run000001.json").string()});
    EXPECT_EQ(verify.waitForExit(60s), row.verifyExit) << verify.transcript();
    if (lateWorker) {
        EXPECT_TRUE(varek::test::waitFor([&] { return peer.reader->bytes() == received; }))
            << "the worker got " << peer.reader->bytes() << " B of " << received;
        peer.reader->finish();
        EXPECT_FALSE(peer.reader->malformed());
    }
}

std::vector<Row> rows()
{
    using S = Situation;
    using C = Count;
    const std::string gap = "lagged behind and let go of";
    const std::string left = "B left undelivered when the drain time ran out";
    return {
        // A recording holds the ring, and so may end the intake; no file here meets a slow disk.
        {"file", S::backlog, "", {C::all, C::none, C::none, C::none}, false, 0, "", "clean", 0},
        {"file", S::away, "", {C::some, C::some, C::none, C::none}, false, 4, "write ", "lost", 6},
        {"udp", S::backlog, "", {C::all, C::none, C::none, C::none}, false, 0, "", "clean", 0},
        {"udp", S::away, "", {C::some, C::some, C::none, C::none}, false, 4, "send(): ", "lost", 6},
        // A reader that does not keep up costs it datagrams in its own socket: the sender never lags.
        {"udp", S::slow, "", {C::all, C::none, C::none, C::none}, false, 0, "", "clean", 0},
        {"zmq_push", S::backlog, "", {C::all, C::none, C::none, C::none}, false, 0, "", "clean", 0},
        // Beside the recording, a pusher's and a producer's default is to catch up from it; the rows
        // that look at the gap of a feed that lets go say DETACH.
        {"zmq_push", S::away, "DETACH", {C::none, C::none, C::none, C::all}, false, 4, gap, "lost", 6},
        {"zmq_push", S::away, "HOLD", {C::none, C::none, C::none, C::all}, true, 4, left, "lost", 6},
        {"zmq_push", S::away, "DROP", {C::none, C::none, C::all, C::none}, false, 4, "", "lost", 6},
        {"zmq_push", S::slow, "DETACH", {C::some, C::none, C::none, C::some}, false, 4, gap, "lost", 6},
        {"zmq_push", S::slow, "HOLD", {C::some, C::none, C::none, C::some}, true, 4, left, "lost", 6},
        // A preview drops what a viewer cannot take, and that is no failure. With no viewer at all,
        // ZeroMQ takes every chunk and gives it to nobody; what a slow viewer's full queue loses,
        // it discards without a word, so the counts cannot tell handled from lost there.
        {"zmq_pub", S::backlog, "", {C::any, C::none, C::any, C::none}, false, 0, "", "clean", 0},
        {"zmq_pub", S::away, "", {C::all, C::none, C::none, C::none}, false, 0, "", "clean", 0},
        {"zmq_pub", S::slow, "", {C::any, C::none, C::any, C::none}, false, 0, "", "clean", 0},
        {"kafka", S::backlog, "", {C::all, C::none, C::none, C::none}, false, 0, "", "clean", 0},
        // What the producer had queued for a broker that never came is purged at the end.
        {"kafka", S::away, "DETACH", {C::none, C::none, C::some, C::some}, false, 4, gap, "lost", 6},
        {"kafka", S::away, "DROP", {C::none, C::none, C::all, C::none}, false, 4, "delivery failed", "lost", 6},
        {"kafka", S::away, "HOLD", {C::none, C::none, C::some, C::some}, true, 4, "delivery failed", "lost", 6},
        {"kafka", S::slow, "DETACH", {C::some, C::none, C::any, C::some}, false, 4, gap, "lost", 6},
        {"kafka", S::slow, "DROP", {C::some, C::none, C::some, C::none}, false, 4, "", "lost", 6},
        {"kafka", S::slow, "HOLD", {C::some, C::none, C::none, C::some}, true, 4, left, "lost", 6},
    };
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConsumerTable, ::testing::ValuesIn(rows()),
                         [](const auto& item) { return rowName(item.param); });

}  // namespace
}  // namespace varek::test
