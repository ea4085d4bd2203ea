#include "consumers/ArrivalHistory.h"
#include "consumers/DataConsumer.h"
#include "consumers/FileWriter.h"
#include "pipeline/Pipeline.h"
#include "tests/WaitFor.h"
#include "tests/unit/WriterFixtures.h"
#include "tests/unit/CounterFeed.h"
#include "tests/unit/FedReceiver.h"
#include "tools/CounterPattern.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// A consumer that falls behind the ring reads what it let go of back from the stream's recording,
// a real file writer beside it on the same ring, and goes back to the ring once it has caught up.
namespace varek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t RING = 1024 * KIB;
constexpr std::uint64_t CHUNK = 3000;

// How the kind under test takes its spans.
struct Shape {
    // The most it takes of a span; its pacing's full span and hold-back.
    std::uint64_t piece = 0;
    std::uint64_t fullSpan = 0;
    std::chrono::milliseconds holdBack{0};
};

// A destination that refuses everything while `refusing` holds, as a broker that is down, then
// takes up to a piece of every span. It checks each piece against the counter stream at its
// stream offset, that offsets never go back, and that what it reads back was durable.
class FollowingConsumer : public DataConsumer {
public:
    FollowingConsumer(VarekReceiver* ring, std::ostream& log, const FileWriter& recording, const Shape& shape,
                      CatchUpLimit limit = {})
        : FollowingConsumer(
              ring, log, [&recording] { return recording.bytesDurable(); }, shape, limit)
    {
        followRecording(&recording);
    }
    // Left for the pipeline to tell of its recording; `durable` says what that has made durable.
    FollowingConsumer(VarekReceiver* ring, std::ostream& log, std::function<std::uint64_t()> durable,
                      const Shape& shape, CatchUpLimit limit = {})
        : DataConsumer(ring, log)
        , m_durable(std::move(durable))
        , m_piece(shape.piece)
    {
        m_name = "follower0";
        setLagPolicy(LagPolicy::catchUp);
        setCatchUpLimit(limit);
        setPacing({shape.fullSpan, shape.holdBack, 0, std::chrono::milliseconds(5)});
    }
    int consumerType() override { return 0; }

    std::atomic<bool> refusing{true};
    // Times the offset went forward past the next byte: gaps downstream would see.
    std::atomic<std::uint64_t> jumps{0};

    std::string fault() const
    {
        std::lock_guard<std::mutex> lock(m_faultLock);
        return m_fault;
    }

protected:
    std::uint64_t deliver(std::span<const char> span) override
    {
        if (refusing.load()) {
            return 0;
        }
        const std::uint64_t n = m_piece == 0 ? span.size() : std::min<std::uint64_t>(span.size(), m_piece);
        const std::uint64_t offset = streamOffset();
        if (offset < m_next) {
            fail("offset " + std::to_string(offset) + " after " + std::to_string(m_next));
        } else if (offset > m_next) {
            jumps.fetch_add(1);
        }
        if (!varek::tools::CounterPattern::matches(offset, {reinterpret_cast<const std::byte*>(span.data()), n})) {
            fail("the bytes at offset " + std::to_string(offset) + " are not the stream's");
        }
        if (feedPosition().fromRecording && offset + n > m_durable()) {
            fail("read back up to " + std::to_string(offset + n) + " past the durable " + std::to_string(m_durable()));
        }
        m_next = offset + n;
        m_bytesHandled += n;
        return n;
    }

private:
    void fail(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_faultLock);
        if (m_fault.empty()) {
            m_fault = what;
        }
    }

    const std::function<std::uint64_t()> m_durable;
    const std::uint64_t m_piece;
    // Consumer thread only.
    std::uint64_t m_next = 0;
    mutable std::mutex m_faultLock;
    std::string m_fault;
};

FileWriter::Settings recordingIn(const fs::path& directory, std::uint64_t maxFileSize)
{
    return {directory, "rec", maxFileSize, 0, 7, {}};
}

// Every byte of the stream is in exactly one of the consumer's counts.
void expectBalance(const DataConsumer& consumer, std::uint64_t received)
{
    EXPECT_EQ(consumer.bytesHandled() + consumer.bytesFlushed() + consumer.bytesDropped() + consumer.bytesUndelivered(),
              received)
        << "handled " << consumer.bytesHandled() << ", flushed " << consumer.bytesFlushed() << ", dropped "
        << consumer.bytesDropped() << ", undelivered " << consumer.bytesUndelivered();
}

struct FollowCase {
    const char* name;
    Shape shape;
    std::uint64_t maxFileSize;
};

// The destination is away for three rings' worth of the stream, then takes everything: what it
// missed is read back from the files until the consumer is back on the ring, which then carries
// the rest of the stream. Every byte arrives once, in order, at its offset; spans cut at any size
// and files of any size change nothing.
TEST(CatchUp, AFeedThatFellBehindCatchesUpFromTheRecording)
{
    const FollowCase cases[] = {
        {"whole_spans", {0, 0, 0ms}, FileWriter::DEFAULT_MAX_FILE_SIZE},
        {"odd_pieces_small_files", {1000, 0, 0ms}, 700 * KIB + 13},
        {"paced_full_spans", {64 * KIB, 64 * KIB, 5ms}, 300 * KIB},
    };
    for (const FollowCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("catch_up");
        std::ostringstream log;
        FedReceiver ring(RING, 0, log);
        FileWriter writer(recordingIn(dir.path(), c.maxFileSize), &ring, log);
        ASSERT_FALSE(writer.hasError()) << writer.errorString();
        FollowingConsumer follower(&ring, log, writer, c.shape);
        writer.start();
        follower.start();
        constexpr std::uint64_t AWAY = 3 * RING;
        constexpr std::uint64_t TOTAL = 8 * RING;
        ASSERT_EQ(feedCounterStream(ring, 0, AWAY, CHUNK), AWAY);
        ASSERT_TRUE(waitFor([&] { return follower.feedPosition().fromRecording; })) << log.str();
        follower.refusing = false;
        ASSERT_TRUE(waitFor([&] { return !follower.feedPosition().fromRecording; })) << log.str();
        EXPECT_GE(follower.feedPosition().fromRecordingBytes, AWAY - RING);
        ASSERT_EQ(feedCounterStream(ring, AWAY, TOTAL, CHUNK), TOTAL);
        ASSERT_TRUE(waitFor([&] { return follower.bytesHandled() == TOTAL; }))
            << follower.bytesHandled() << " of " << TOTAL << "\n"
            << log.str();
        ASSERT_TRUE(waitFor([&] { return follower.feedPosition().behindBytes == 0; }));
        const FeedPosition end = follower.feedPosition();
        EXPECT_FALSE(end.fromRecording) << "it never went back to the ring";
        EXPECT_LE(end.fromRecordingBytes, TOTAL);
        follower.stop();
        writer.stop();
        EXPECT_EQ(follower.fault(), "");
        EXPECT_EQ(follower.jumps.load(), 0u);
        EXPECT_EQ(follower.bytesUndelivered(), 0u);
        EXPECT_EQ(follower.writeError(), "");
        expectBalance(follower, TOTAL);
        EXPECT_NE(log.str().find("follower0: lagged behind; reads the stream back from the recording from byte 0,"),
                  std::string::npos)
            << log.str();
        const std::string text = log.str();
        const std::string back = "follower0: caught up; back on the ring at stream byte ";
        const std::size_t at = text.find(back);
        ASSERT_NE(at, std::string::npos) << text;
        const std::string rejoined = text.substr(at + back.size(), text.find(' ', at + back.size()) - at - back.size());
        EXPECT_EQ(text.find(back + rejoined + " after reading bytes 0 to " + rejoined + " back from the recording\n"),
                  at)
            << text;
        EXPECT_EQ(log.str().find("### "), std::string::npos) << log.str();
    }
}

// A recording not yet written gives nothing back: the consumer waits, holding nothing it let go
// of, until the writer runs and syncs, and then delivers all of it.
TEST(CatchUp, NothingIsReadBackBeyondWhatTheRecordingMadeDurable)
{
    TempDir dir("catch_up");
    std::ostringstream log;
    FedReceiver ring(RING, 0, log);
    FileWriter writer(recordingIn(dir.path(), FileWriter::DEFAULT_MAX_FILE_SIZE), &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    FollowingConsumer follower(&ring, log, writer, {});
    follower.start();
    // The writer, not started, holds the ring: as much as the ring takes is all there is.
    const std::uint64_t fed = feedCounterStream(ring, 0, RING, CHUNK, 200ms);
    ASSERT_GT(fed, RING / 2);
    ASSERT_TRUE(waitFor([&] { return follower.feedPosition().fromRecording; })) << log.str();
    follower.refusing = false;
    EXPECT_FALSE(waitFor([&] { return follower.bytesHandled() != 0; }, 300ms))
        << "delivered " << follower.bytesHandled() << " B that no sync had made durable";
    EXPECT_EQ(writer.bytesDurable(), 0u);
    writer.start();
    ASSERT_TRUE(waitFor([&] { return follower.bytesHandled() == fed; })) << log.str();
    follower.stop();
    writer.stop();
    EXPECT_EQ(follower.fault(), "");
    EXPECT_EQ(follower.jumps.load(), 0u);
    EXPECT_FALSE(follower.feedPosition().fromRecording);
    expectBalance(follower, fed);
}

// A recording that takes nothing for a while, as one whose disk is busy.
class StallingWriter : public FileWriter {
public:
    using FileWriter::FileWriter;
    std::atomic<bool> stalled{false};

protected:
    std::uint64_t deliver(std::span<const char> span) override { return stalled ? 0 : FileWriter::deliver(span); }
};

// While the recording lags the stream, reading back would take the disk from it: the consumer
// reads nothing back, though the recording holds what it missed, until the recording keeps up.
TEST(CatchUp, NothingIsReadBackWhileTheRecordingLags)
{
    TempDir dir("catch_up");
    std::ostringstream log;
    FedReceiver ring(RING, 0, log);
    StallingWriter writer(recordingIn(dir.path(), FileWriter::DEFAULT_MAX_FILE_SIZE), &ring, log);
    ASSERT_FALSE(writer.hasError()) << writer.errorString();
    FollowingConsumer follower(&ring, log, writer, {});
    writer.start();
    follower.start();
    constexpr std::uint64_t AWAY = 2 * RING;
    ASSERT_EQ(feedCounterStream(ring, 0, AWAY, CHUNK), AWAY);
    ASSERT_TRUE(waitFor([&] { return writer.bytesDurable() == AWAY; })) << log.str();
    ASSERT_TRUE(follower.feedPosition().fromRecording) << log.str();
    writer.stalled = true;
    constexpr std::uint64_t TOTAL = AWAY + RING * 3 / 8;
    ASSERT_EQ(feedCounterStream(ring, AWAY, TOTAL, CHUNK), TOTAL);
    ASSERT_TRUE(waitFor([&] { return follower.feedPosition().waitingForRecording; })) << log.str();
    follower.refusing = false;
    EXPECT_FALSE(waitFor([&] { return follower.bytesHandled() != 0; }, 300ms))
        << "read " << follower.bytesHandled() << " B back while the recording lagged, having taken "
        << writer.bytesHandled() << " B of " << TOTAL;
    writer.stalled = false;
    ASSERT_TRUE(waitFor([&] { return follower.bytesHandled() == TOTAL; })) << log.str();
    ASSERT_TRUE(waitFor([&] { return !follower.feedPosition().fromRecording; })) << log.str();
    EXPECT_FALSE(follower.feedPosition().waitingForRecording);
    follower.stop();
    writer.stop();
    EXPECT_EQ(follower.fault(), "");
    EXPECT_EQ(follower.jumps.load(), 0u);
    expectBalance(follower, TOTAL);
}

// A recording on a file system without direct reads: it refuses to open its files for them.
class RefusingDirectReads : public FileWriter {
public:
    using FileWriter::FileWriter;
    int openRecordedFile(std::size_t index, int flags) const override
    {
        if ((flags & O_DIRECT) != 0) {
            errno = EINVAL;
            return -1;
        }
        return FileWriter::openRecordedFile(index, flags);
    }
};

// Reading back keeps the page cache out of the writer's way: read directly where the file system
// allows it, else through the cache, whose pages it then drops. Either way the file keeps no more
// pages in the cache than the writer's own staged tail.
TEST(CatchUp, ReadingBackLeavesNoPagesInTheCache)
{
    TempDir probe("catch_up");
    struct statfs place {};
    ASSERT_EQ(::statfs(probe.path().c_str(), &place), 0);
    if (place.f_type == TMPFS_MAGIC) {
        GTEST_SKIP() << "the temporary directory is in memory: every byte is in the page cache";
    }
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "through_the_cache");
        TempDir dir("catch_up");
        std::ostringstream log;
        FedReceiver ring(RING, 0, log);
        std::unique_ptr<FileWriter> writer =
            direct
                ? std::make_unique<FileWriter>(recordingIn(dir.path(), FileWriter::DEFAULT_MAX_FILE_SIZE), &ring, log)
                : std::make_unique<RefusingDirectReads>(recordingIn(dir.path(), FileWriter::DEFAULT_MAX_FILE_SIZE),
                                                        &ring, log);
        ASSERT_FALSE(writer->hasError()) << writer->errorString();
        FollowingConsumer follower(&ring, log, *writer, {});
        writer->start();
        follower.start();
        constexpr std::uint64_t AWAY = 6 * RING;
        ASSERT_EQ(feedCounterStream(ring, 0, AWAY, CHUNK), AWAY);
        follower.refusing = false;
        ASSERT_TRUE(waitFor([&] { return follower.bytesHandled() == AWAY; })) << log.str();
        follower.stop();
        writer->stop();
        if (log.str().find("takes no direct writes") != std::string::npos) {
            GTEST_SKIP() << "the file system takes no direct writes: " << log.str();
        }
        EXPECT_EQ(follower.fault(), "");
        EXPECT_GT(follower.feedPosition().fromRecordingBytes, 4 * RING);
        const std::size_t pages = cachedPages(dir.path() / "rec_0000.dat");
        EXPECT_LE(pages * 4096, DirectFile::STAGING_BYTES) << pages << " pages of the file are in the page cache";
        EXPECT_EQ(log.str().find("follower0: " + (dir.path() / "rec_0000.dat").string() + " takes no direct reads (") !=
                      std::string::npos,
                  !direct)
            << log.str();
    }
}

// A recording that cannot give what was let go of, because it failed to write or never made a
// file: that part is a gap, counted undelivered and logged as a detach's, the rest arrives in
// order at its offsets, and lagging again detaches.
TEST(CatchUp, WhatARecordingCannotGiveBackIsAGap)
{
    struct Case {
        const char* name;
        // The recording's directory lies below a file: the writer fails at once.
        bool badDirectory;
        // The file size the process may write, 0 for no limit.
        rlim_t fileSizeLimit;
    };
    for (const Case& c : {Case{"write_error", false, 200 * KIB}, Case{"bad_directory", true, 0}}) {
        SCOPED_TRACE(c.name);
        TempDir dir("catch_up");
        std::ostringstream log;
        FedReceiver ring(RING, 0, log);
        std::optional<FileSizeLimit> limit;
        if (c.fileSizeLimit != 0) {
            limit.emplace(c.fileSizeLimit);
        }
        fs::path directory = dir.path() / "runs";
        if (c.badDirectory) {
            std::ofstream(dir.path() / "file") << "x";
            directory = dir.path() / "file" / "runs";
        }
        // A writer that failed at once reads no stream: it would hold the ring.
        FileWriter writer(recordingIn(directory, FileWriter::DEFAULT_MAX_FILE_SIZE), c.badDirectory ? nullptr : &ring,
                          log);
        EXPECT_EQ(writer.hasError(), c.badDirectory) << writer.errorString();
        FollowingConsumer follower(&ring, log, writer, {});
        writer.start();
        follower.start();
        constexpr std::uint64_t AWAY = 3 * RING;
        constexpr std::uint64_t TOTAL = 6 * RING;
        ASSERT_EQ(feedCounterStream(ring, 0, AWAY, CHUNK), AWAY);
        follower.refusing = false;
        ASSERT_TRUE(waitFor([&] { return follower.bytesUndelivered() != 0; })) << log.str();
        ASSERT_EQ(feedCounterStream(ring, AWAY, TOTAL, CHUNK), TOTAL);
        ASSERT_TRUE(waitFor([&] { return follower.bytesHandled() + follower.bytesUndelivered() == TOTAL; }))
            << log.str();
        follower.stop();
        writer.stop();
        EXPECT_EQ(follower.fault(), "");
        EXPECT_GE(follower.jumps.load(), 1u);
        EXPECT_GT(follower.bytesUndelivered(), 0u);
        EXPECT_LE(follower.feedPosition().fromRecordingBytes, c.fileSizeLimit);
        expectBalance(follower, TOTAL);
        EXPECT_NE(log.str().find("follower0: cannot read the stream back from the recording ("), std::string::npos)
            << log.str();
        EXPECT_NE(follower.writeError().find("follower0: lagged behind and let go of "), std::string::npos)
            << follower.writeError();
    }
}

// Past its limit, in bytes or in time, the consumer gives up: one line says how far behind it was
// and the limit, the same text is its error, and nothing more is delivered, even once its
// destination takes again: the rest counts as undelivered. Until then its position says it reads
// back, and how far behind it is.
TEST(CatchUp, AFeedPastItsLimitGivesUpAndTheRestIsUndelivered)
{
    struct Case {
        const char* name;
        CatchUpLimit limit;
        std::string said;
    };
    for (const Case& c : {Case{"bytes", {2 * RING, 0s}, "past its catch-up limit of 2097152 B;"},
                          Case{"time", {0, 2s}, "past its catch-up limit of 2 s;"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir("catch_up");
        std::ostringstream log;
        FedReceiver ring(RING, 0, log);
        FileWriter writer(recordingIn(dir.path(), FileWriter::DEFAULT_MAX_FILE_SIZE), &ring, log);
        ASSERT_FALSE(writer.hasError()) << writer.errorString();
        FollowingConsumer follower(&ring, log, writer, {}, c.limit);
        writer.start();
        follower.start();
        std::uint64_t fed = feedCounterStream(ring, 0, RING + RING / 2, CHUNK);
        ASSERT_TRUE(waitFor([&] { return follower.feedPosition().fromRecording; })) << log.str();
        const FeedPosition behind = follower.feedPosition();
        EXPECT_LE(behind.behindBytes, fed);
        EXPECT_GT(behind.behindBytes, RING / 2);
        EXPECT_EQ(behind.fromRecordingBytes, 0u);
        ASSERT_TRUE(waitFor([&] { return follower.feedPosition().behindSeconds >= 1.0; }))
            << follower.feedPosition().behindSeconds;
        EXPECT_EQ(follower.feedPosition().behindBytes, fed);
        const std::uint64_t more = c.limit.bytes != 0 ? 4 * RING : RING;
        fed = feedCounterStream(ring, fed, fed + more, CHUNK);
        ASSERT_TRUE(waitFor([&] { return !follower.writeError().empty(); })) << log.str();
        EXPECT_FALSE(follower.feedPosition().fromRecording);
        EXPECT_TRUE(follower.feedPosition().gaveUp);
        follower.refusing = false;
        fed = feedCounterStream(ring, fed, fed + RING, CHUNK);
        ASSERT_TRUE(waitFor([&] { return writer.bytesHandled() == fed; }));
        follower.stop();
        writer.stop();
        EXPECT_EQ(follower.bytesHandled(), 0u);
        EXPECT_EQ(follower.bytesFlushed(), 0u);
        EXPECT_EQ(follower.bytesDropped(), 0u);
        EXPECT_EQ(follower.bytesUndelivered(), fed);
        const std::string error = follower.writeError();
        EXPECT_EQ(error.rfind("follower0: ", 0), 0u) << error;
        EXPECT_NE(error.find(" B ("), std::string::npos) << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        EXPECT_NE(log.str().find("### " + error + "\n"), std::string::npos) << log.str();
    }
}

// At the end of a run a consumer that is still reading back goes on within the drain time, from
// the recording, then the ring, and delivers everything; one whose destination stays away leaves
// the rest undelivered when the drain time runs out.
TEST(CatchUp, TheDrainAtTheEndGoesOnReadingBack)
{
    struct Case {
        const char* name;
        bool takesAtTheEnd;
        std::chrono::milliseconds drainTime;
    };
    for (const Case& c : {Case{"completes", true, 10000ms}, Case{"runs_out", false, 300ms}}) {
        SCOPED_TRACE(c.name);
        TempDir dir("catch_up");
        std::ostringstream log;
        FedReceiver ring(RING, 0, log);
        FileWriter writer(recordingIn(dir.path(), 600 * KIB), &ring, log);
        ASSERT_FALSE(writer.hasError()) << writer.errorString();
        FollowingConsumer follower(&ring, log, writer, {});
        writer.start();
        follower.start();
        constexpr std::uint64_t TOTAL = 4 * RING;
        ASSERT_EQ(feedCounterStream(ring, 0, TOTAL, CHUNK), TOTAL);
        ASSERT_TRUE(waitFor([&] { return follower.feedPosition().fromRecording; })) << log.str();
        const auto deadline = std::chrono::steady_clock::now() + c.drainTime;
        writer.drainUntil(deadline);
        follower.drainUntil(deadline);
        follower.refusing = !c.takesAtTheEnd;
        writer.stop();
        follower.stop();
        EXPECT_EQ(follower.fault(), "");
        EXPECT_EQ(follower.jumps.load(), 0u);
        expectBalance(follower, TOTAL);
        if (c.takesAtTheEnd) {
            EXPECT_EQ(follower.bytesHandled(), TOTAL) << log.str();
            EXPECT_EQ(follower.writeError(), "");
            EXPECT_FALSE(follower.feedPosition().fromRecording);
        } else {
            EXPECT_EQ(follower.bytesUndelivered(), TOTAL);
            EXPECT_NE(follower.writeError().find("B left undelivered when the drain time ran out"), std::string::npos)
                << follower.writeError();
        }
    }
}

// A receiver fed by the test thread, whose own thread only waits to be stopped.
class IdleReceiver : public FedReceiver {
public:
    using FedReceiver::FedReceiver;
    ~IdleReceiver() override { VarekReceiver::stop(); }
    void run() override
    {
        while (m_running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// In a run, a catching-up consumer follows the stream's recording whatever their order in the
// plan; the status says where it reads and how far behind it is, and the teardown waits within
// the drain time until it has caught up.
TEST(CatchUp, ARunsCatchingUpFeedFollowsItsRecordingToTheEnd)
{
    TempDir dir("catch_up");
    std::ostringstream log;
    IdleReceiver* receiver = nullptr;
    FileWriter* writer = nullptr;
    FollowingConsumer* follower = nullptr;
    Pipeline::StreamPlan plan;
    plan.makeReceiver = [&] {
        auto made = std::make_unique<IdleReceiver>(RING, 0, log);
        receiver = made.get();
        return made;
    };
    // The follower comes first: it is told of the recording once every consumer exists.
    plan.consumers.push_back({"Follower", [&](VarekReceiver* ring) {
                                  auto made = std::make_unique<FollowingConsumer>(
                                      ring, log, [&writer] { return writer->bytesDurable(); }, Shape{});
                                  follower = made.get();
                                  return made;
                              }});
    plan.consumers.push_back({"FileWriter", [&](VarekReceiver* ring) {
                                  auto made = std::make_unique<FileWriter>(
                                      recordingIn(dir.path(), FileWriter::DEFAULT_MAX_FILE_SIZE), ring, log);
                                  writer = made.get();
                                  return made;
                              }});
    Pipeline::Rules rules;
    rules.drainTime = 10s;
    Pipeline pipeline({plan}, rules, log);
    ASSERT_TRUE(pipeline.setUp()) << log.str();
    constexpr std::uint64_t TOTAL = 4 * RING;
    ASSERT_EQ(feedCounterStream(*receiver, 0, TOTAL, CHUNK), TOTAL);
    ASSERT_TRUE(waitFor([&] { return follower->feedPosition().fromRecording; })) << log.str();
    const Pipeline::ConsumerStatus behind = pipeline.snapshot().streams.at(0).consumers.at(0);
    EXPECT_EQ(behind.lagPolicy, LagPolicy::catchUp);
    EXPECT_TRUE(behind.feed.fromRecording);
    EXPECT_EQ(behind.feed.behindBytes, TOTAL);
    follower->refusing = false;
    const Pipeline::Snapshot last = pipeline.tearDown();
    const Pipeline::ConsumerStatus& end = last.streams.at(0).consumers.at(0);
    EXPECT_EQ(end.handled, TOTAL) << log.str();
    EXPECT_EQ(end.undelivered, 0u);
    EXPECT_FALSE(end.feed.fromRecording);
    EXPECT_EQ(end.feed.behindBytes, 0u);
    EXPECT_GT(end.feed.fromRecordingBytes, TOTAL - RING);
    EXPECT_EQ(last.streams.at(0).consumers.at(1).handled, TOTAL);
    EXPECT_EQ(log.str().find("left undelivered"), std::string::npos) << log.str();
}

// Asked about a byte, the history answers a time by which it had arrived, never earlier than it
// did, and, however long the stream ran, no coarser anywhere than its even thinning allows.
TEST(ArrivalHistory, BoundsWhenEachByteArrivedHoweverLongTheStreamRan)
{
    using Clock = ArrivalHistory::Clock;
    ArrivalHistory history;
    const Clock::time_point start{};
    constexpr std::uint64_t RATE = 1000;
    constexpr int SECONDS = 5000;
    for (int s = 0; s <= SECONDS; ++s) {
        history.sample(RATE * static_cast<std::uint64_t>(s), start + std::chrono::seconds(s));
        // Asked again within the interval: not kept.
        history.sample(RATE * static_cast<std::uint64_t>(s) + 1, start + std::chrono::seconds(s) + 10ms);
    }
    for (const std::uint64_t offset : {0ULL, 1ULL, 999ULL, 1500000ULL, 4999999ULL}) {
        SCOPED_TRACE(offset);
        const std::optional<Clock::time_point> arrived = history.arrivalOf(offset);
        ASSERT_TRUE(arrived);
        const auto truth = start + std::chrono::seconds(offset / RATE + 1);
        EXPECT_GE(*arrived, truth);
        EXPECT_LE(*arrived - truth, std::chrono::seconds(SECONDS / ArrivalHistory::MAX_SAMPLES * 2));
    }
    EXPECT_FALSE(history.arrivalOf(RATE * SECONDS));
}

}  // namespace
}  // namespace varek::test
