#include "tools/CounterPattern.h"
#include "tests/unit/CounterFeed.h"
#include "tests/unit/FedReceiver.h"
#include "consumers/FileWriter.h"
#include "tests/WaitFor.h"
#include "consumers/ZmqChunkHeader.h"
#include "consumers/ZmqPublisher.h"
#include "consumers/ZmqPusher.h"
#include "tests/ZmqChunkReader.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

using varek::test::Chunk;
using varek::test::ChunkReader;

using varek::tools::CounterPattern;

constexpr std::uint64_t MIB = 1048576;
constexpr std::uint32_t RUN = 77;
constexpr std::uint32_t STREAM = 3;

ZmqSettings settings(std::uint64_t chunk, int highWaterMark = 0)
{
    ZmqSettings s;
    s.endpoint = "tcp://127.0.0.1:*";
    s.chunkSize = chunk;
    s.highWaterMark = highWaterMark;
    s.run = RUN;
    s.stream = STREAM;
    return s;
}

// Chunks whose headers name this run and stream, each matching the counter stream at its offset.
void expectChunksOfTheStream(const std::vector<Chunk>& chunks)
{
    for (const Chunk& chunk : chunks) {
        ASSERT_EQ(chunk.header.run, RUN);
        ASSERT_EQ(chunk.header.stream, STREAM);
        ASSERT_TRUE(CounterPattern::matches(chunk.header.offset, chunk.bytes))
            << "chunk at offset " << chunk.header.offset << " of " << chunk.bytes.size() << " bytes";
    }
}

TEST(ZmqChunkHeader, EncodesLittleEndianAndRefusesOtherFormats)
{
    const ZmqChunkHeader header{0x04030201, 0x08070605, 0x100F0E0D0C0B0A09, 0x14131211};
    const auto bytes = header.encode();
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(std::to_integer<unsigned>(bytes[i]), i + 1) << "byte " << i;
    }
    EXPECT_EQ(std::to_integer<unsigned>(bytes[20]), ZmqChunkHeader::FORMAT);
    const auto back = ZmqChunkHeader::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->offset, header.offset);
    EXPECT_EQ(back->length, header.length);

    auto otherFormat = bytes;
    otherFormat[20] = std::byte{2};
    EXPECT_FALSE(ZmqChunkHeader::decode(otherFormat));
    EXPECT_FALSE(ZmqChunkHeader::decode(std::span<const std::byte>(bytes).first(23)));
}

TEST(ZmqConsumer, RefusesSettingsItCannotUse)
{
    zmq::context_t context;
    zmq::socket_t taken(context, zmq::socket_type::pull);
    taken.bind("tcp://127.0.0.1:*");
    const std::string inUse = taken.get(zmq::sockopt::last_endpoint);

    struct Case {
        const char* name;
        std::string endpoint;
        std::uint64_t chunk;
        int highWaterMark;
        const char* error;
        bool allowPublic = false;
    };
    const std::vector<Case> cases = {
        {"no scheme", "127.0.0.1:5555", MIB, 0, "is not of the form tcp://HOST:PORT"},
        {"ipc", "ipc:///tmp/x", MIB, 0, "is not of the form tcp://HOST:PORT"},
        {"no port", "tcp://127.0.0.1", MIB, 0, "is not of the form tcp://HOST:PORT"},
        {"chunk 0", "tcp://127.0.0.1:*", 0, 0, "chunk size 0 is not 1 to 16777216"},
        {"chunk too big", "tcp://127.0.0.1:*", ZmqConsumer::MAX_CHUNK + 1, 0, "chunk size 16777217 is not"},
        {"high-water mark", "tcp://127.0.0.1:*", MIB, ZmqConsumer::MAX_HIGH_WATER_MARK + 1, "high-water mark 1025"},
        {"port out of range", "tcp://127.0.0.1:70000", MIB, 0, "has no port of 1 to 65535 or *"},
        {"port 0", "tcp://127.0.0.1:0", MIB, 0, "has no port of 1 to 65535 or *"},
        {"every address", "tcp://0.0.0.0:*", MIB, 0, "is not on loopback; vorqid binds other addresses only with"},
        {"every interface", "tcp://*:*", MIB, 0, "is not on loopback"},
        {"an interface", "tcp://eth0:*", MIB, 0, "is not on loopback"},
        {"a host name", "tcp://no.such.host.invalid:5555", MIB, 0, "is not on loopback"},
        {"unknown host with leave", "tcp://no.such.host.invalid:5555", MIB, 0, "cannot bind tcp://no.such.host.invalid",
         true},
        {"port in use", inUse, MIB, 0, "Address already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream log;
        FedReceiver receiver(MIB, 0, log);
        ZmqSettings s = settings(c.chunk, c.highWaterMark);
        s.endpoint = c.endpoint;
        s.allowPublic = c.allowPublic;
        ZmqPusher pusher(s, &receiver, log);
        EXPECT_TRUE(pusher.hasError());
        EXPECT_NE(pusher.errorString().find(c.error), std::string::npos) << pusher.errorString();
        EXPECT_TRUE(pusher.artifacts().empty());
    }
}

// Loopback in every spelling is taken without leave; an address beyond it only with leave, and
// then the consumer warns, naming the endpoint it bound.
TEST(ZmqConsumer, BindsBeyondLoopbackOnlyWithLeaveAndWarns)
{
    for (const char* endpoint : {"tcp://127.0.0.1:*", "tcp://127.0.0.2:*", "tcp://localhost:*", "tcp://lo:*"}) {
        SCOPED_TRACE(endpoint);
        ZmqSettings s = settings(MIB);
        s.endpoint = endpoint;
        EXPECT_TRUE(ZmqConsumer::onLoopback(endpoint));
        EXPECT_TRUE(ZmqConsumer::checkSettings(s).ok()) << ZmqConsumer::checkSettings(s).message();
    }
    for (const char* endpoint : {"tcp://[::1]:5555", "tcp://[::ffff:127.0.0.1]:5555"}) {
        EXPECT_TRUE(ZmqConsumer::onLoopback(endpoint)) << endpoint;
    }
    for (const char* endpoint : {"tcp://[::]:5555", "tcp://10.0.0.1:5555", "tcp://128.0.0.1:5555"}) {
        EXPECT_FALSE(ZmqConsumer::onLoopback(endpoint)) << endpoint;
    }

    std::ostringstream log;
    FedReceiver receiver(MIB, 0, log);
    ZmqSettings s = settings(MIB);
    s.endpoint = "tcp://0.0.0.0:*";
    s.allowPublic = true;
    ZmqPublisher publisher(s, &receiver, log);
    ASSERT_FALSE(publisher.hasError()) << publisher.errorString();
    ASSERT_EQ(publisher.artifacts().size(), 1u);
    EXPECT_NE(log.str().find("### Warning: ZmqPublisher0 binds " + publisher.artifacts()[0] + " beyond loopback"),
              std::string::npos)
        << log.str();

    std::ostringstream quiet;
    ZmqPusher local(settings(MIB), &receiver, quiet);
    ASSERT_FALSE(local.hasError()) << local.errorString();
    EXPECT_EQ(quiet.str().find("Warning"), std::string::npos) << quiet.str();
}

// Three workers share the stream: each chunk reaches exactly one of them, and the chunks' headers
// put the whole stream back together, byte for byte. The ring is smaller than the stream, so it
// wraps and the pusher's back-pressure holds the producer.
TEST(ZmqPusher, ThreeWorkersGetEveryByteExactlyOnce)
{
    constexpr std::uint64_t TOTAL = 24 * MIB;
    std::ostringstream log;
    FedReceiver receiver(4 * MIB, 0, log);
    ZmqPusher pusher(settings(256 * 1024, 2), &receiver, log);
    ASSERT_FALSE(pusher.hasError()) << pusher.errorString();
    ASSERT_EQ(pusher.artifacts().size(), 1u);

    zmq::context_t context;
    std::vector<std::unique_ptr<ChunkReader>> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(std::make_unique<ChunkReader>(context, zmq::socket_type::pull, pusher.artifacts()[0]));
    }
    pusher.start();
    ASSERT_TRUE(feedCounterStream(receiver, 0, TOTAL, 300 * 1000) == TOTAL);
    const auto received = [&] {
        std::uint64_t sum = 0;
        for (const auto& worker : workers) {
            sum += worker->bytes();
        }
        return sum;
    };
    ASSERT_TRUE(waitFor([&] { return received() >= TOTAL; })) << "received " << received() << " of " << TOTAL;
    pusher.stop();

    std::vector<Chunk> all;
    for (const auto& worker : workers) {
        worker->finish();
        EXPECT_FALSE(worker->malformed());
        const std::vector<Chunk> got = worker->chunks();
        all.insert(all.end(), got.begin(), got.end());
    }
    expectChunksOfTheStream(all);
    std::sort(all.begin(), all.end(), [](const Chunk& a, const Chunk& b) { return a.header.offset < b.header.offset; });
    std::uint64_t next = 0;
    for (const Chunk& chunk : all) {
        ASSERT_EQ(chunk.header.offset, next) << "a gap or a chunk twice";
        next += chunk.bytes.size();
    }
    EXPECT_EQ(next, TOTAL);
    EXPECT_EQ(pusher.bytesHandled(), TOTAL);
    EXPECT_EQ(pusher.bytesDropped(), 0u);
    EXPECT_EQ(pusher.chunksSent(), all.size());
    EXPECT_EQ(pusher.writeError(), "");
    EXPECT_EQ(log.str().find("###"), std::string::npos) << log.str();
}

// A worker that connects and then takes nothing leaves chunks queued in ZeroMQ at the end, once the
// kernel's buffers and the socket's queue are full and the ring is held; they are discarded when
// the linger runs out, and the pusher says so instead of ending as if all went.
TEST(ZmqPusher, ChunksStillQueuedAtTheEndAreNotLostSilently)
{
    constexpr std::uint64_t MOST = 256 * MIB;
    std::ostringstream log;
    FedReceiver receiver(16 * MIB, 0, log);
    ZmqPusher pusher(settings(64 * 1024), &receiver, log);
    ASSERT_FALSE(pusher.hasError()) << pusher.errorString();
    zmq::context_t context;
    zmq::socket_t stuck(context, zmq::socket_type::pull);
    stuck.set(zmq::sockopt::rcvhwm, 1);
    stuck.set(zmq::sockopt::rcvbuf, 16384);
    stuck.set(zmq::sockopt::linger, 0);
    stuck.connect(pusher.artifacts()[0]);
    pusher.start();
    EXPECT_LT(feedCounterStream(receiver, 0, MOST, 256 * 1024, std::chrono::seconds(1)), MOST)
        << "the ring never filled";
    pusher.stop();
    // The chunks ZeroMQ held went back to the ring only after it let go of them, and stay counted.
    EXPECT_EQ(pusher.bytesLent(), 0u);
    EXPECT_EQ(pusher.bytesHandled() + pusher.bytesUndelivered(), receiver.bytesReceived());
    EXPECT_NE(pusher.writeError().find("peers had not taken every chunk"), std::string::npos) << pusher.writeError();
    EXPECT_NE(log.str().find("### ZmqPusher0: peers had not taken every chunk"), std::string::npos) << log.str();
}

// The pusher sends from the ring: a chunk that a stuck worker's queue holds keeps its bytes, and
// every byte after them, in the ring, while the other worker takes and frees the later chunks out
// of order. Had anything gone back before ZeroMQ let go, the producer would have overwritten the
// held chunks, and the stuck worker would read other bytes once it takes them.
TEST(ZmqPusher, GivesChunksBackToTheRingInStreamOrderOnlyOnceZeroMqLetsGo)
{
    constexpr std::uint64_t RING = 16 * MIB;
    constexpr std::uint64_t PIECE = 64 * 1024;
    std::ostringstream log;
    FedReceiver receiver(RING, 0, log);
    ZmqPusher pusher(settings(PIECE, 1), &receiver, log);
    ASSERT_FALSE(pusher.hasError()) << pusher.errorString();

    zmq::context_t context;
    zmq::socket_t stuck(context, zmq::socket_type::pull);
    stuck.set(zmq::sockopt::rcvhwm, 1);
    stuck.set(zmq::sockopt::rcvbuf, 16384);
    stuck.set(zmq::sockopt::rcvtimeo, ChunkReader::RECEIVE_WAIT_MS);
    stuck.connect(pusher.artifacts()[0]);
    ChunkReader good(context, zmq::socket_type::pull, pusher.artifacts()[0]);
    pusher.start();

    const std::uint64_t held = feedCounterStream(receiver, 0, 64 * RING, PIECE, std::chrono::seconds(1));
    ASSERT_LT(held, 64 * RING) << "the ring never filled, though a worker held chunks of it";
    EXPECT_GT(good.bytes(), RING / 4) << "the other worker took no chunks meanwhile";
    EXPECT_GT(pusher.bytesLent(), RING / 2) << "the ring was held, but not by the stuck chunks";

    // The stuck worker takes its chunks now, which lets the ring go on.
    const std::uint64_t total = held + 2 * RING;
    std::vector<Chunk> stuckChunks;
    bool malformed = false;
    std::thread feeder([&] { EXPECT_EQ(feedCounterStream(receiver, held, total, PIECE), total); });
    const auto taken = [&] {
        std::uint64_t sum = good.bytes();
        for (const Chunk& chunk : stuckChunks) {
            sum += chunk.bytes.size();
        }
        return sum;
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         taken() < total && std::chrono::steady_clock::now() < until;) {
        zmq::message_t header;
        zmq::message_t bytes;
        if (!stuck.recv(header)) {
            continue;
        }
        const auto decoded = ZmqChunkHeader::decode({header.data<std::byte>(), header.size()});
        malformed = malformed || !header.more() || !decoded || !stuck.recv(bytes) || decoded->length != bytes.size();
        if (!malformed) {
            const auto* begin = bytes.data<std::byte>();
            stuckChunks.push_back({*decoded, std::vector<std::byte>(begin, begin + bytes.size())});
        }
    }
    feeder.join();
    pusher.stop();
    good.finish();

    EXPECT_FALSE(malformed);
    EXPECT_FALSE(good.malformed());
    ASSERT_FALSE(stuckChunks.empty());
    expectChunksOfTheStream(stuckChunks);
    std::vector<Chunk> all = good.chunks();
    expectChunksOfTheStream(all);
    all.insert(all.end(), stuckChunks.begin(), stuckChunks.end());
    std::sort(all.begin(), all.end(), [](const Chunk& a, const Chunk& b) { return a.header.offset < b.header.offset; });
    std::uint64_t next = 0;
    for (const Chunk& chunk : all) {
        ASSERT_EQ(chunk.header.offset, next) << "a gap or a chunk twice";
        next += chunk.bytes.size();
    }
    EXPECT_EQ(next, total);
    EXPECT_EQ(pusher.bytesHandled(), total);
    EXPECT_EQ(pusher.bytesUndelivered(), 0u);
    EXPECT_EQ(log.str().find("###"), std::string::npos) << log.str();
}

// With no worker at all the pusher holds the ring: nothing is released, nothing is dropped.
TEST(ZmqPusher, HoldsTheRingWhileNoWorkerTakesChunks)
{
    std::ostringstream log;
    FedReceiver receiver(4 * MIB, 0, log);
    ZmqPusher pusher(settings(64 * 1024), &receiver, log);
    ASSERT_FALSE(pusher.hasError()) << pusher.errorString();
    pusher.start();
    std::uint64_t fed = 0;
    std::vector<std::byte> piece(64 * 1024);
    while (true) {
        CounterPattern::fill(fed, piece);
        if (!receiver.feed(reinterpret_cast<const char*>(piece.data()), piece.size())) {
            break;
        }
        fed += piece.size();
    }
    EXPECT_GT(fed, 3 * MIB);
    // The ring stays full: a consumer that took something would make room for another piece.
    pusher.stop();
    EXPECT_EQ(pusher.bytesHandled(), 0u);
    EXPECT_EQ(pusher.bytesDropped(), 0u);
    EXPECT_FALSE(receiver.feed(reinterpret_cast<const char*>(piece.data()), piece.size()));
}

// Takes one whole chunk from a viewer's socket, or none within its receive timeout.
std::optional<Chunk> takeChunk(zmq::socket_t& socket)
{
    zmq::message_t header;
    zmq::message_t bytes;
    if (!socket.recv(header)) {
        return std::nullopt;
    }
    const auto decoded = ZmqChunkHeader::decode({header.data<std::byte>(), header.size()});
    if (!header.more() || !decoded || !socket.recv(bytes) || decoded->length != bytes.size()) {
        ADD_FAILURE() << "a malformed chunk";
        return std::nullopt;
    }
    const auto* begin = bytes.data<std::byte>();
    return Chunk{*decoded, std::vector<std::byte>(begin, begin + bytes.size())};
}

// A viewer that subscribes to everything and holds little (its queue and the kernel's fill after a
// few chunks), and reads only when told.
void holdLittle(zmq::socket_t& viewer, const std::string& endpoint)
{
    viewer.set(zmq::sockopt::subscribe, "");
    viewer.set(zmq::sockopt::rcvhwm, 1);
    viewer.set(zmq::sockopt::rcvbuf, 16384);
    viewer.set(zmq::sockopt::rcvtimeo, ChunkReader::RECEIVE_WAIT_MS);
    viewer.connect(endpoint);
}

// Feeds the counter stream a piece at a time from `fed` until `subscribed` holds: the subscriptions
// reach the publisher some time after the connections, and until then chunks go to nobody. Each
// piece gets a while to arrive, so that a loaded host does not run through the pieces first.
template <typename Condition>
void feedUntilSubscribed(FedReceiver& receiver, std::uint64_t& fed, std::uint64_t piece, Condition subscribed)
{
    bool done = subscribed();
    for (int i = 0; i < 200 && !done; ++i) {
        fed = feedCounterStream(receiver, fed, fed + piece, piece);
        done = waitFor(subscribed, std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done) << "the viewers never got a chunk";
}

// A preview under the drop policy on a ring of its own, with one viewer that holds little and reads
// only when told (holdLittle), connected before the preview starts when the preview could bind.
struct PreviewWithStuckViewer {
    PreviewWithStuckViewer(std::uint64_t ring, std::uint64_t piece)
        : receiver(ring, 0, log)
        , publisher(settings(piece, 1), &receiver, log)
        , stuck(context, zmq::socket_type::sub)
    {
        publisher.setLagPolicy(LagPolicy::drop);
        if (!publisher.hasError()) {
            holdLittle(stuck, publisher.artifacts()[0]);
        }
    }

    std::ostringstream log;
    FedReceiver receiver;
    ZmqPublisher publisher;
    zmq::context_t context;
    zmq::socket_t stuck;
};

// Under the drop policy the preview sends from the ring: the chunks a stuck viewer's queue holds
// keep their bytes, and every byte after them, in the ring, although ZeroMQ freed the later chunks
// (the fast viewer took them, or the full queues dropped them); once the stuck viewer takes its
// chunks, they are the stream's, and everything goes back to the ring.
TEST(ZmqPublisher, SendsFromTheRingAndGivesChunksBackInStreamOrder)
{
    constexpr std::uint64_t PIECE = 64 * 1024;
    PreviewWithStuckViewer f(256 * MIB, PIECE);
    auto& [log, receiver, publisher, context, stuck] = f;
    ASSERT_FALSE(publisher.hasError()) << publisher.errorString();
    ChunkReader fast(context, zmq::socket_type::sub, publisher.artifacts()[0]);
    publisher.start();
    std::vector<Chunk> stuckChunks;
    std::uint64_t fed = 0;
    feedUntilSubscribed(receiver, fed, PIECE, [&] {
        if (stuckChunks.empty()) {
            if (auto chunk = takeChunk(stuck)) {
                stuckChunks.push_back(std::move(*chunk));
            }
        }
        return !stuckChunks.empty() && fast.chunkCount() != 0;
    });
    // The stuck viewer's queue and the kernel's fill; from then on its socket holds a chunk.
    fed = feedCounterStream(receiver, fed, fed + 8 * MIB, PIECE);
    std::uint64_t lent = 0;
    for (int i = 0; i < 256 && lent == 0; ++i) {
        fed = feedCounterStream(receiver, fed, fed + PIECE, PIECE);
        ASSERT_TRUE(waitFor([&] { return publisher.bytesHandled() + publisher.bytesDropped() == fed; }));
        lent = publisher.bytesLent();
    }
    ASSERT_GT(lent, 0u) << "the preview held nothing of the ring for its stuck viewer";

    for (auto chunk = takeChunk(stuck); chunk; chunk = takeChunk(stuck)) {
        stuckChunks.push_back(std::move(*chunk));
    }
    EXPECT_TRUE(waitFor([&] { return publisher.bytesLent() == 0; })) << publisher.bytesLent() << " B still lent";
    publisher.stop();
    fast.finish();

    expectChunksOfTheStream(stuckChunks);
    expectChunksOfTheStream(fast.chunks());
    // What was lent was the stuck viewer's last chunks, which its socket held, and everything after
    // them.
    const Chunk& last = stuckChunks.back();
    EXPECT_GE(lent, fed - last.header.offset) << "bytes went back to the ring before the chunks ahead of them";
    EXPECT_EQ(publisher.bytesHandled() + publisher.bytesDropped(), fed);
    EXPECT_EQ(log.str().find("###"), std::string::npos) << log.str();
}

// A viewer that takes nothing holds the preview's chunks in its queue for good: past its share of
// the ring the preview disconnects its viewers, which frees them, and copies from then on, so that
// the ring never fills and the stream goes on, every byte sent or counted as dropped.
TEST(ZmqPublisher, AViewerThatTakesNothingNeverHoldsTheRing)
{
    constexpr std::uint64_t RING = 16 * MIB;
    constexpr std::uint64_t PIECE = 64 * 1024;
    PreviewWithStuckViewer f(RING, PIECE);
    auto& [log, receiver, publisher, context, stuck] = f;
    ASSERT_FALSE(publisher.hasError()) << publisher.errorString();
    publisher.start();
    std::uint64_t fed = 0;
    feedUntilSubscribed(receiver, fed, PIECE, [&] { return takeChunk(stuck).has_value(); });
    const std::uint64_t total = fed + 8 * RING;
    EXPECT_EQ(feedCounterStream(receiver, fed, total, PIECE, std::chrono::seconds(5)), total)
        << "the ring filled: the stuck viewer held it";
    ASSERT_TRUE(waitFor([&] { return publisher.bytesHandled() + publisher.bytesDropped() == total; }));
    EXPECT_TRUE(waitFor([&] { return publisher.bytesLent() == 0; })) << publisher.bytesLent() << " B still lent";
    publisher.stop();
    const std::string text = log.str();
    const std::string warning = "### Warning: ZmqPublisher0: its viewers held ";
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "warned more than once: " << text;
    EXPECT_EQ(publisher.bytesUndelivered(), 0u);
}

// A viewer too slow for the stream loses preview chunks, which it counts from the gaps in the
// chunks' offsets; the recording of the same stream in the same run loses nothing, and what the
// viewer did get is byte-exact.
TEST(ZmqPublisher, SlowViewerLosesCountedChunksWhileTheRecordingStaysWhole)
{
    constexpr std::uint64_t TOTAL = 32 * MIB;
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("zmq_pub_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);

    std::ostringstream log;
    FedReceiver receiver(8 * MIB, 0, log);
    FileWriter writer(FileWriter::Settings{root, "rec", 1ULL << 30, 0, 0, root}, &receiver, log);
    ZmqPublisher publisher(settings(256 * 1024, 1), &receiver, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    ASSERT_FALSE(publisher.hasError()) << publisher.errorString();

    zmq::context_t context;
    ChunkReader viewer(context, zmq::socket_type::sub, publisher.artifacts()[0], std::chrono::milliseconds(20));
    writer.start();
    publisher.start();
    // The subscription reaches the publisher some time after the connection, and until then the
    // chunks go to nobody: the stream is fed a piece at a time until the viewer has had one, then
    // as fast as the ring takes it.
    const std::uint64_t piece = 256 * 1024;
    std::vector<std::byte> bytes(piece);
    std::uint64_t fed = 0;
    const auto feedPiece = [&] {
        CounterPattern::fill(fed, bytes);
        const bool taken =
            waitFor([&] { return receiver.feed(reinterpret_cast<const char*>(bytes.data()), piece); });
        fed += piece;
        return taken;
    };
    while (viewer.chunkCount() == 0 && fed < TOTAL / 2) {
        ASSERT_TRUE(feedPiece());
        waitFor([&] { return viewer.chunkCount() > 0; }, std::chrono::milliseconds(ChunkReader::RECEIVE_WAIT_MS));
    }
    ASSERT_GT(viewer.chunkCount(), 0u) << "the viewer never got a chunk";
    while (fed < TOTAL) {
        ASSERT_TRUE(feedPiece());
    }
    ASSERT_TRUE(waitFor([&] { return publisher.bytesHandled() + publisher.bytesDropped() == TOTAL; }))
        << publisher.bytesHandled() << " + " << publisher.bytesDropped();
    ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() == TOTAL; }));
    publisher.stop();
    writer.stop();
    viewer.finish();

    EXPECT_EQ(publisher.bytesDropped() % piece, 0u);
    EXPECT_NE(log.str().find("dropped " + std::to_string(publisher.chunksDropped()) + " chunks"), std::string::npos)
        << log.str();
    EXPECT_FALSE(viewer.malformed());
    const std::vector<Chunk> seen = viewer.chunks();
    EXPECT_LT(viewer.bytes(), TOTAL);
    expectChunksOfTheStream(seen);
    std::uint64_t gaps = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GT(seen[i].header.offset, seen[i - 1].header.offset) << "chunks out of order";
        gaps += seen[i].header.offset - (seen[i - 1].header.offset + seen[i - 1].bytes.size());
    }
    // What the viewer lost shows in the offsets alone: before its first chunk, between chunks, or
    // after its last one, where its queue overflowed at the end.
    ASSERT_FALSE(seen.empty());
    const std::uint64_t head = seen.front().header.offset;
    const std::uint64_t tail = TOTAL - (seen.back().header.offset + seen.back().bytes.size());
    EXPECT_EQ(head + viewer.bytes() + gaps + tail, TOTAL) << "losses the offsets do not show";
    EXPECT_GT(head + gaps + tail, 0u) << "the slow viewer lost nothing";

    ASSERT_EQ(writer.recordedFiles().size(), 1u);
    std::ifstream file(writer.recordedFiles()[0].path, std::ios::binary);
    const std::string recorded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(recorded.size(), TOTAL);
    EXPECT_TRUE(CounterPattern::matches(0, std::as_bytes(std::span<const char>(recorded.data(), recorded.size()))));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace varek::test
