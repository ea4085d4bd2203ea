// A feed of a recorded stream through an outage of its destination that lasts longer than the
// ring: a Kafka cluster whose brokers go down and come back, a ZeroMQ pool that has no worker until
// three join. Each run is a real vorqid with a UDP stream from a bounded loopback source into a
// small ring, recorded by a file consumer beside the feed. What the feed let go of it reads back
// from the recording, so that at the end its destination holds every byte of the stream once, at
// the offsets its headers say, and the recording is whole.
//
// What the outage costs a feed that holds the ring or detaches shows in the stream itself: the
// outage's part of the stream is larger than the ring and what the destination's client buffers
// together, so a feed that held the ring would end the intake (fewer bytes received than sent), and
// one that detached would leave a gap in the offsets.

#include "tests/KafkaMockCluster.h"
#include "tests/WaitFor.h"
#include "tests/ZmqChunkReader.h"
#include "tests/integration/ChildProcess.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/StreamTools.h"
#include "tests/integration/VorqidDaemon.h"
#include "tools/CounterPattern.h"
#include "run_manifest.pb.h"

#include <google/protobuf/util/json_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t RING_MIB = 2;
constexpr const char* SEND_RATE = "10";
constexpr std::uint64_t CHUNK = 65536;
// Before the outage: the feed has reached its destination.
constexpr std::uint64_t LEAD_BYTES = 256000;
// During the outage: nearly twice the ring, and more than the ring and a Kafka producer's bounded
// queue of eight messages hold together.
constexpr std::uint64_t OUTAGE_BYTES = 4 * MB;
// After it: the feed goes on from the ring once it has caught up.
constexpr std::uint64_t TAIL_BYTES = 256000;
constexpr std::uint64_t TOTAL_BYTES = LEAD_BYTES + OUTAGE_BYTES + TAIL_BYTES;
constexpr std::uint32_t RUN = 1;
constexpr int WORKERS = 3;
// librdkafka's clients back off up to 10 s between tries to reach a broker that was away.
const std::string RECONNECT_MS = "100";
// A broker that the mock cluster takes down leaves a request in flight unanswered: the reader's
// fetch at that moment would hold it for librdkafka's minute of socket timeout.
const std::string READER_SOCKET_TIMEOUT_MS = "1000";
const std::string BASENAME = "outage";
const std::string RECORDING = R"({"fileDestination": {"basename": ")" + BASENAME + R"(", "noDate": true}})";

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string testName()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Configures the stream from `port` with the recording and `feed` as consumers 0 and 1, and starts
// run RUN.
void startRun(const VorqidDaemon& daemon, int port, const std::string& feed)
{
    const CtlRun config =
        daemon.runCtl({"config", daemon.udpPipeline("outage", port, RECORDING + ", " + feed, RING_MIB)}, 20s);
    ASSERT_EQ(config.exit, 0) << config.transcript;
    const CtlRun start = daemon.runCtl({"start", std::to_string(RUN), "0"}, 20s);
    ASSERT_EQ(start.exit, 0) << start.transcript;
}

// Sends `bytes` of the counter stream from stream offset `from`.
void sendPart(int port, std::uint64_t from, std::uint64_t bytes)
{
    ASSERT_EQ(StreamTools::send(port, {"-o", std::to_string(from), "-b", std::to_string(bytes), "-r", SEND_RATE}), 0);
}

bool received(VorqidDaemon& daemon, std::uint64_t bytes)
{
    return daemon.waitForStatus([&](const vorqid::v1::RunStatus& status) {
        return status.streams_size() == 1 && status.streams(0).received() >= bytes;
    });
}

// Whether every consumer of the stream has handled all of `bytes`, the recording's all durable.
bool allHandled(VorqidDaemon& daemon, std::uint64_t bytes)
{
    return daemon.waitForStatus(
        [&](const vorqid::v1::RunStatus& status) {
            if (status.streams_size() != 1 || status.streams(0).consumers_size() != 2) {
                return false;
            }
            const auto& consumers = status.streams(0).consumers();
            return consumers[0].durable() == bytes &&
                   std::all_of(consumers.begin(), consumers.end(), [&](const auto& c) { return c.handled() == bytes; });
        },
        30s);
}

void stopRun(const VorqidDaemon& daemon)
{
    const CtlRun stop = daemon.runCtl({"stop"}, 60s);
    EXPECT_EQ(stop.exit, 0) << stop.transcript;
}

// The pieces (messages or chunks) in the order given cover the stream from 0 to `total` once: each
// starts where the one before ended, carries the run and the stream in its headers and holds the
// counter stream at its offset.
void expectWholeStreamOnce(const std::vector<Message>& pieces, std::uint64_t total)
{
    std::uint64_t next = 0;
    for (const Message& piece : pieces) {
        ASSERT_EQ(piece.run, RUN);
        ASSERT_EQ(piece.stream, 0u);
        ASSERT_EQ(piece.offset, next) << "a gap or a repeat before stream byte " << next;
        ASSERT_TRUE(tools::CounterPattern::matches(next, piece.bytes)) << "the piece at " << next;
        next += piece.bytes.size();
    }
    EXPECT_EQ(next, total);
}

// The run's manifest says a clean run in which neither consumer lost a byte, its files hold the
// whole stream, and vorqi-ctl verify agrees.
void expectRecordingWhole(const VorqidDaemon& daemon, std::uint64_t total)
{
    const fs::path path = daemon.root() / (BASENAME + "_run000001.json");
    varek::manifest::RunManifest manifest;
    const auto parsed = google::protobuf::util::JsonStringToMessage(readFile(path), &manifest);
    ASSERT_TRUE(parsed.ok()) << path << ": " << parsed.ToString();
    std::string shown;
    (void)google::protobuf::util::MessageToJsonString(manifest, &shown);
    SCOPED_TRACE(shown);
    EXPECT_EQ(manifest.verdict(), "clean");
    EXPECT_TRUE(manifest.complete());
    ASSERT_EQ(manifest.streams_size(), 1);
    const auto& stream = manifest.streams(0);
    EXPECT_EQ(stream.received(), total) << "the intake ended early";
    EXPECT_FALSE(stream.full());
    ASSERT_EQ(stream.consumers_size(), 2);
    for (const auto& consumer : stream.consumers()) {
        EXPECT_EQ(consumer.handled(), total) << consumer.kind();
        EXPECT_EQ(consumer.flushed() + consumer.dropped() + consumer.undelivered(), 0u) << consumer.kind();
        EXPECT_EQ(consumer.error(), "") << consumer.kind();
    }
    EXPECT_EQ(stream.consumers(1).lag_policy(), "catch_up");

    const auto& recording = stream.consumers(0);
    EXPECT_EQ(recording.durable(), total);
    std::string bytes;
    for (const auto& file : recording.files()) {
        EXPECT_TRUE(file.closed()) << file.name();
        const std::string content = readFile(path.parent_path() / file.name());
        EXPECT_EQ(content.size(), file.bytes()) << file.name();
        bytes += content;
    }
    EXPECT_EQ(bytes.size(), total);
    EXPECT_TRUE(tools::CounterPattern::matches(
        0, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size())))
        << "the files differ from the stream that was sent";
    ChildProcess verify({binary("vorqi-ctl"), "verify", path.string()});
    EXPECT_EQ(verify.waitForExit(60s), 0) << verify.transcript();
}

TEST(VorqidCatchUp, AKafkaFeedWhoseBrokersWereDownLongerThanTheRingLastsGetsTheWholeStreamOnce)
{
    const std::string topic = "catch-up";
    MockCluster cluster(topic, 1);
    PartitionReader reader(
        cluster, topic, 0,
        {{"reconnect.backoff.max.ms", RECONNECT_MS}, {"socket.timeout.ms", READER_SOCKET_TIMEOUT_MS}});
    VorqidDaemon daemon("vorqid_catch_up_" + testName());
    ASSERT_TRUE(daemon.started());
    const int port = closedUdpPort();
    startRun(daemon, port,
             R"({"kafka": {"topic": ")" + topic + R"(", "messageSize": )" + std::to_string(CHUNK) +
                 R"(, "properties": {"bootstrap.servers": ")" + cluster.bootstraps() +
                 R"(", "log_level": "0", "reconnect.backoff.max.ms": ")" + RECONNECT_MS +
                 R"("}}, "lagPolicy": "LAG_POLICY_CATCH_UP"})");
    if (HasFatalFailure()) {
        return;
    }

    // The reader has the lead before the outage, so that it goes on from there, not from a
    // position it has yet to ask a broker for.
    sendPart(port, 0, LEAD_BYTES);
    ASSERT_TRUE(varek::test::waitFor([&] { return reader.bytes() == LEAD_BYTES; }, 20s))
        << "the reader got " << reader.bytes() << " B of " << LEAD_BYTES << "\n"
        << daemon.process().transcript();
    cluster.setAllBrokers(false);
    sendPart(port, LEAD_BYTES, OUTAGE_BYTES);
    ASSERT_TRUE(received(daemon, LEAD_BYTES + OUTAGE_BYTES)) << daemon.process().transcript();
    cluster.setAllBrokers(true);
    sendPart(port, LEAD_BYTES + OUTAGE_BYTES, TAIL_BYTES);

    EXPECT_TRUE(allHandled(daemon, TOTAL_BYTES)) << daemon.runStatus().DebugString();
    stopRun(daemon);
    expectWholeStreamOnce(reader.messages(TOTAL_BYTES), TOTAL_BYTES);
    expectRecordingWhole(daemon, TOTAL_BYTES);
}

TEST(VorqidCatchUp, AZeroMqFeedWithNoWorkerLongerThanTheRingLastsGivesThreeLateWorkersTheWholeStreamOnce)
{
    VorqidDaemon daemon("vorqid_catch_up_" + testName());
    ASSERT_TRUE(daemon.started());
    const int port = closedUdpPort();
    startRun(daemon, port,
             R"({"zmqPush": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": )" + std::to_string(CHUNK) +
                 R"(}, "lagPolicy": "LAG_POLICY_CATCH_UP"})");
    if (HasFatalFailure()) {
        return;
    }
    const vorqid::v1::RunStatus started = daemon.runStatus();
    ASSERT_EQ(started.streams_size(), 1);
    ASSERT_EQ(started.streams(0).consumers_size(), 2);
    ASSERT_GE(started.streams(0).consumers(1).artifacts_size(), 1);
    const std::string endpoint = started.streams(0).consumers(1).artifacts(0);

    // No worker yet: the outage covers the stream's start.
    sendPart(port, 0, LEAD_BYTES + OUTAGE_BYTES);
    ASSERT_TRUE(received(daemon, LEAD_BYTES + OUTAGE_BYTES)) << daemon.process().transcript();
    zmq::context_t context;
    std::vector<std::unique_ptr<ChunkReader>> workers;
    for (int i = 0; i < WORKERS; ++i) {
        workers.push_back(std::make_unique<ChunkReader>(context, zmq::socket_type::pull, endpoint));
    }
    sendPart(port, LEAD_BYTES + OUTAGE_BYTES, TAIL_BYTES);

    const auto together = [&] {
        std::uint64_t bytes = 0;
        for (const auto& worker : workers) {
            bytes += worker->bytes();
        }
        return bytes;
    };
    EXPECT_TRUE(varek::test::waitFor([&] { return together() >= TOTAL_BYTES; }, 30s))
        << "the workers got " << together() << " B of " << TOTAL_BYTES;
    EXPECT_TRUE(allHandled(daemon, TOTAL_BYTES)) << daemon.runStatus().DebugString();
    stopRun(daemon);

    std::vector<Message> pieces;
    for (const auto& worker : workers) {
        worker->finish();
        EXPECT_FALSE(worker->malformed());
        for (Chunk& chunk : worker->chunks()) {
            pieces.push_back({chunk.header.run, chunk.header.stream, chunk.header.offset, std::move(chunk.bytes)});
        }
    }
    std::sort(pieces.begin(), pieces.end(), [](const Message& a, const Message& b) { return a.offset < b.offset; });
    expectWholeStreamOnce(pieces, TOTAL_BYTES);
    expectRecordingWhole(daemon, TOTAL_BYTES);
}

}  // namespace
}  // namespace varek::test
