// The run's rules, written once for vorqi and vorqid: set-up in order and its failures, several
// consumers of one ring that each get every byte while the slowest holds the ring, the full rule,
// the idle end, and a teardown that goes on past refused card requests.

#include "consumers/DataDrain.h"
#include "tests/unit/FedReceiver.h"
#include "pipeline/Pipeline.h"
#include "tests/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace varek::test {
namespace {

// One MiB. The amounts fed below are fractions of it; RING / 8 = 131072 bytes is the margin the
// ring keeps free.
constexpr std::uint64_t RING = 1 << 20;

// A receiver fed by the test thread, whose own thread only waits to be stopped; its stop() can be
// made to fail as a card's request does.
class QuietReceiver : public FedReceiver {
public:
    // The log and the counter are held by reference and must outlive the receiver.
    QuietReceiver(int id, std::ostream& log, std::atomic<int>& destroyed, std::uint64_t size = RING)
        : FedReceiver(size, id, log)
        , m_destroyed(destroyed)
    {
    }
    // The thread runs this class's run(), so it must end before the members go. The qualified call
    // bypasses the stop() below, which may be set to throw, and an exception leaving a destructor
    // would end the process.
    ~QuietReceiver() override
    {
        VarekReceiver::stop();
        ++m_destroyed;
    }

    // Takes the place of the base's simulated source, so the only bytes in the ring are those the
    // test publishes.
    void run() override
    {
        while (m_running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void stop() override
    {
        // Counted before the refusal, so a stop that throws is still seen as asked for. The throw
        // also skips the base's stop(), which leaves the thread running until the destructor ends
        // it.
        ++stops;
        if (failStop) {
            throw std::runtime_error("Error from ioctl(MASK_IRQ)");
        }
        VarekReceiver::stop();
    }
    void failForTest() { failStream(unavailable("receive failed")); }
    // Publishes until the ring refuses: the full rule then has fired.
    void fillUp()
    {
        // Publishes without writing, so the ring's contents are arbitrary afterwards and must not
        // be compared with pattern(). A consumer that keeps up would go on freeing space, so
        // callers close a gate first or give the stream no consumer.
        while (producer().publish(producer().margin()) != 0) {
        }
    }
    void feedPattern(std::uint64_t n)
    {
        // m_next carries on from call to call, so several feeds add up to one sequence equal to
        // pattern() of their total. 251 does not divide the ring's size: offset 0 holds value 0 on
        // the first lap and 1048576 % 251 = 149 on the second, so stale bytes from the lap before
        // show up.
        std::string bytes(n, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(m_next++ % 251);
        }
        // A failed ASSERT leaves only this helper; the calling test goes on with the failure
        // recorded.
        ASSERT_TRUE(feed(bytes.data(), n));
    }

    std::atomic<int> stops{0};
    bool failStop = false;

private:
    std::atomic<int>& m_destroyed;
    std::uint64_t m_next = 0;
};

// Keeps every byte it reads; reads only while its gate is open.
class KeepingConsumer : public DataConsumer {
public:
    KeepingConsumer(VarekReceiver* receiver, std::ostream& log, bool open = true)
        : DataConsumer(receiver, log)
    {
        gate = open;
    }
    // Ends the consumer's thread while the mutex and the kept bytes that deliver() uses still
    // exist.
    ~KeepingConsumer() override { DataConsumer::stop(); }
    int consumerType() override { return 0; }
    std::uint64_t deliver(std::span<const char> span) override
    {
        // Returning 0 takes nothing: the bytes stay in the ring, hold their space against the
        // producer and are offered again once the gate opens.
        if (!gate) {
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            kept.append(span.data(), span.size());
        }
        // The count rises before the loop gives the span back to the ring. A test that needs the
        // space free must therefore wait for released, not for bytesHandled().
        m_bytesHandled += span.size();
        return span.size();
    }
    // The loop's chores come after it released what deliver() took.
    void chores() override { released = m_bytesHandled.load(); }
    // Copies under the lock, since the consumer's thread may be appending while the test compares.
    std::string keptCopy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return kept;
    }

    std::atomic<bool> gate{true};
    // What the consumer had handled and given back to the ring at its last pass.
    std::atomic<std::uint64_t> released{0};
    std::mutex mutex;
    std::string kept;
};

// The first n bytes that a fresh receiver's feedPattern() calls produce, however they were split.
std::string pattern(std::uint64_t n)
{
    std::string bytes(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

// Builds plans whose objects the test can reach after the pipeline made them.
struct Fixture {
    // Receivers and consumers write here and count in destroyed, so each test declares the fixture
    // before its pipeline and the pipeline goes first.
    std::ostringstream log;
    // Borrowed pointers, indexed by stream id. The pipeline owns the objects and destroys the
    // receivers in tearDown(), after which only the returned snapshot may be read.
    std::vector<QuietReceiver*> receivers;
    // Filled in the order the pipeline makes consumers, across all streams: with plans for 1 and 3
    // consumers, index 0 is stream 0's and 1 to 3 are stream 1's.
    std::vector<KeepingConsumer*> consumers;
    std::atomic<int> destroyed{0};

    Pipeline::StreamPlan stream(int consumerCount, std::uint64_t size = RING)
    {
        Pipeline::StreamPlan plan;
        // The id is the number of plans asked for so far. Braced lists are evaluated left to
        // right, so the first plan in a test's list is stream 0.
        const int id = static_cast<int>(receivers.size());
        // Reserves the slot now, as the receiver is made only in setUp(); until then, or if
        // another maker is put in, the pointer stays null.
        receivers.push_back(nullptr);
        plan.makeReceiver = [this, id, size]() {
            auto receiver = std::make_unique<QuietReceiver>(id, log, destroyed, size);
            receivers[static_cast<std::size_t>(id)] = receiver.get();
            return receiver;
        };
        for (int k = 0; k < consumerCount; ++k) {
            plan.consumers.push_back({"KeepingConsumer", [this](VarekReceiver* receiver) {
                                          auto consumer = std::make_unique<KeepingConsumer>(receiver, log);
                                          consumers.push_back(consumer.get());
                                          return consumer;
                                      }});
        }
        return plan;
    }
    std::string text() const { return log.str(); }
};

// For tests that have no interest in the report tick() makes once a second.
void noSecond(int, const Pipeline::Snapshot&)
{
}

TEST(Pipeline, EveryConsumerGetsEveryByteWhileTheSlowestHoldsTheRing)
{
    Fixture f;
    Pipeline pipeline({f.stream(3)}, {}, f.log);
    ASSERT_TRUE(pipeline.setUp()) << f.text();
    QuietReceiver& receiver = *f.receivers[0];
    KeepingConsumer& slow = *f.consumers[1];
    // Closed before the first byte is fed, so this consumer takes nothing and its position alone
    // decides what the producer may reuse.
    slow.gate = false;

    receiver.feedPattern(RING / 2);
    ASSERT_TRUE(waitFor([&] { return f.consumers[0]->bytesHandled() == RING / 2; }));
    ASSERT_TRUE(waitFor([&] { return f.consumers[2]->bytesHandled() == RING / 2; }));
    EXPECT_EQ(receiver.bufferFullPercentage(), 50u) << "the slowest consumer still holds half the ring";
    // What is left before the margin: the slow consumer's bytes are not the producer's to reuse.
    receiver.feedPattern(RING / 2 - RING / 8);
    // The slow consumer now holds 524288 + 393216 = 917504 bytes, and with the margin of 131072
    // the ring is used up, so not even one byte fits.
    EXPECT_FALSE(receiver.feed("x", 1)) << "space the slowest consumer holds was given back";

    slow.gate = true;
    const std::uint64_t total = RING - RING / 8;
    for (KeepingConsumer* consumer : f.consumers) {
        // Waits for the release and not just the delivery, or the next feed could find the space
        // still held and be refused.
        ASSERT_TRUE(waitFor([&] { return consumer->released == total; }));
    }
    // Runs from offset 917504 to 1441792, which is 393216 bytes beyond the ring's end at 1048576.
    receiver.feedPattern(RING / 2);  // wraps past the end of the ring
    for (KeepingConsumer* consumer : f.consumers) {
        ASSERT_TRUE(waitFor([&] { return consumer->bytesHandled() == total + RING / 2; }));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of more than a
        // megabyte.
        EXPECT_TRUE(consumer->keptCopy() == pattern(total + RING / 2)) << "a consumer got other bytes";
    }
    // The refused byte above does not count as a full: feed() turned it away without raising the
    // flag.
    EXPECT_FALSE(receiver.bufferFullOccurred());

    const Pipeline::Snapshot last = pipeline.tearDown();
    ASSERT_EQ(last.streams.size(), 1u);
    ASSERT_EQ(last.streams[0].consumers.size(), 3u);
    for (const Pipeline::ConsumerStatus& consumer : last.streams[0].consumers) {
        EXPECT_EQ(consumer.handled, total + RING / 2);
    }
    EXPECT_FALSE(pipeline.failed());
}

TEST(Pipeline, FullRingStopsTheOtherStreamsOutsideDebugMode)
{
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "normal");
        Fixture f;
        Pipeline::Rules rules;
        rules.debug = debug;
        Pipeline pipeline({f.stream(1), f.stream(1)}, rules, f.log);
        ASSERT_TRUE(pipeline.setUp()) << f.text();
        // The gate must be closed before fillUp(), which returns only when the ring refuses.
        f.consumers[0]->gate = false;
        f.receivers[0]->fillUp();

        // A full does not end the run at once, even where it sets stopping(); the run still has to
        // fall idle.
        EXPECT_FALSE(pipeline.tick(noSecond));
        const std::string text = f.text();
        EXPECT_NE(text.find("## FULL occurred ## (buffer full)\n"), std::string::npos) << text;
        EXPECT_EQ(pipeline.stopping(), !debug);
        EXPECT_EQ(f.receivers[1]->stops.load(), debug ? 0 : 1);
        EXPECT_EQ(f.receivers[0]->stops.load(), 0) << "the full stream itself keeps its thread";

        f.consumers[0]->gate = true;
        pipeline.tick(noSecond);
        pipeline.tick(noSecond);
        // The first report in the earlier text must also be the last one in the later log, so two
        // more ticks added none.
        EXPECT_EQ(text.find("## FULL"), f.text().rfind("## FULL")) << "one full is reported once";
    }
}

// vorqi's full line stays as it is; under vorqid's rule a second line names the stream and the
// consumer whose reader held the ring, whatever its place among the stream's consumers.
TEST(Pipeline, FullLineNamesTheHolderOnlyWhenTheRulesAsk)
{
    struct Case {
        bool nameHolder;
        int consumers;
        int holder;  // the consumer that never reads; -1: none
        std::string line;
    };
    const std::vector<Case> cases = {
        {false, 3, 1, ""},
        {true, 3, 1, "## stream 1's ring filled: held by consumer 1 (KeepingConsumer, hold)\n"},
        {true, 3, 2, "## stream 1's ring filled: held by consumer 2 (KeepingConsumer, hold)\n"},
        {true, 0, -1, "## stream 1's ring filled: held by no consumer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.empty() ? "vorqi's rules" : c.line);
        Fixture f;
        Pipeline::Rules rules;
        rules.nameFullHolder = c.nameHolder;
        Pipeline pipeline({f.stream(1), f.stream(c.consumers)}, rules, f.log);
        ASSERT_TRUE(pipeline.setUp()) << f.text();
        QuietReceiver& receiver = *f.receivers[1];
        // Leaves out stream 0's single consumer, so the index here matches the consumer number in
        // the expected line.
        std::vector<KeepingConsumer*> readers(f.consumers.begin() + 1, f.consumers.end());
        if (c.holder >= 0) {
            readers[static_cast<std::size_t>(c.holder)]->gate = false;
        }
        // The others read a little first, so that the holder alone stands at the tail.
        receiver.feedPattern(RING / 4);
        for (std::size_t k = 0; k < readers.size(); ++k) {
            if (static_cast<int>(k) != c.holder) {
                // Until these consumers have released their quarter, several stand at the same
                // oldest position and the line could name the wrong one.
                ASSERT_TRUE(waitFor([&] { return readers[k]->released == RING / 4; }));
            }
        }
        receiver.fillUp();

        pipeline.tick(noSecond);
        const std::string text = f.text();
        const std::string full = "## FULL occurred ## (buffer full)\n";
        ASSERT_NE(text.find(full), std::string::npos) << text;
        // Compares just what follows the full line. For an empty expectation this holds for any
        // text, so the next check is the one that proves no holder was named.
        EXPECT_EQ(text.substr(text.find(full) + full.size(), c.line.size()), c.line) << text;
        EXPECT_EQ(text.find("held by") != std::string::npos, c.nameHolder) << text;
        if (c.holder >= 0) {
            readers[static_cast<std::size_t>(c.holder)]->gate = true;
        }
    }
}

// A backlog at the end: with a drain time every consumer delivers what its ring holds, and what one
// that cannot deliver leaves when the time runs out is counted and said in one line; without one
// (vorqi's rules) the consumers stop at once and nothing is said, yet the count is kept.
TEST(Pipeline, TeardownDrainsTheBacklogWithinTheDrainTime)
{
    for (const bool drain : {true, false}) {
        SCOPED_TRACE(drain ? "with a drain time" : "without one");
        Fixture f;
        Pipeline::Rules rules;
        if (drain) {
            rules.drainTime = std::chrono::milliseconds(100);
        }
        Pipeline pipeline({f.stream(1), f.stream(1)}, rules, f.log);
        ASSERT_TRUE(pipeline.setUp()) << f.text();
        f.consumers[0]->gate = false;
        f.consumers[1]->gate = false;
        f.receivers[0]->feedPattern(RING / 2);
        f.receivers[1]->feedPattern(RING / 4);
        // Only stream 0 can still deliver during teardown; stream 1's consumer stays shut and must
        // run out the drain time.
        f.consumers[0]->gate = true;

        const Pipeline::Snapshot last = pipeline.tearDown();
        ASSERT_EQ(last.streams.size(), 2u);
        for (const Pipeline::StreamStatus& stream : last.streams) {
            const Pipeline::ConsumerStatus& c = stream.consumers.at(0);
            EXPECT_TRUE(c.ended);
            // Every received byte ends in exactly one of the four counts. For stream 1 that is
            // 262144 = 0 + 0 + 0 + 262144.
            EXPECT_EQ(stream.received, c.handled + c.flushed + c.dropped + c.undelivered) << "stream " << stream.id;
        }
        const Pipeline::ConsumerStatus& stuck = last.streams[1].consumers[0];
        EXPECT_EQ(stuck.undelivered, RING / 4);
        EXPECT_NE(stuck.error.find(std::to_string(RING / 4) + " B left undelivered"), std::string::npos) << stuck.error;
        const std::string line =
            "### " + std::to_string(RING / 4) +
            " B left undelivered when the drain time of 100 ms ran out (stream 1 KeepingConsumer " +
            std::to_string(RING / 4) + " B)\n";
        if (drain) {
            // Asserted only with a drain time. Without one, how much the reopened consumer takes
            // before it is stopped depends on timing, and only the sum above is fixed.
            EXPECT_EQ(last.streams[0].consumers[0].handled, RING / 2) << "the drain left the open consumer's backlog";
            EXPECT_NE(f.text().find(line), std::string::npos) << f.text();
        } else {
            EXPECT_EQ(f.text().find("left undelivered"), std::string::npos) << f.text();
        }
    }
}

TEST(Pipeline, RunEndsAfterTwoIdlePeriods)
{
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::optional<std::int64_t> duration;
        bool stopFirst;
        bool failFirst;
        // Received moves by one byte before every tick.
        bool trickle;
        // The tick that ends the run; 0 for none within 12.
        int endTick;
    };
    // Two things are needed to end a run: a reason (limit reached, duration over, stopping or a
    // failed stream) and a received count that stands still. The rows vary one against the other;
    // a limit of 0 means none, so 1000 received bytes never reach it.
    const std::vector<Case> cases = {
        {"running without a limit", 0, std::nullopt, false, false, false, 0},
        {"running below the limit", 1 << 20, std::nullopt, false, false, false, 0},
        {"limit reached and quiet", 1000, std::nullopt, false, false, false, 6},
        {"stopping and quiet", 0, std::nullopt, true, false, false, 6},
        {"stopping but still receiving", 0, std::nullopt, true, false, true, 0},
        {"duration over, then quiet", 0, 1, false, false, false, 6},
        {"the stream failed", 0, std::nullopt, false, true, false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Pipeline::Rules rules;
        rules.bytesToAcquire = c.limit;
        rules.durationSeconds = c.duration;
        Pipeline pipeline({f.stream(1)}, rules, f.log);
        ASSERT_TRUE(pipeline.setUp()) << f.text();
        f.receivers[0]->feedPattern(1000);
        // The consumer has to be done before the ticks start, so that no backlog is left to
        // disturb the idle count.
        ASSERT_TRUE(waitFor([&] { return f.consumers[0]->bytesHandled() == 1000; }));
        if (c.stopFirst) {
            pipeline.stopIntake();
        }
        if (c.failFirst) {
            f.receivers[0]->failForTest();
        }
        int ended = 0;
        std::vector<int> seconds;
        for (int tick = 1; tick <= 12 && ended == 0; ++tick) {
            if (c.trickle) {
                // Published from the test's thread, so bytes keep arriving although stopIntake()
                // has stopped the receiver; the moving count alone must keep the run open.
                f.receivers[0]->feedPattern(1);
            }
            if (pipeline.tick([&](int s, const Pipeline::Snapshot&) { seconds.push_back(s); })) {
                ended = tick;
            }
        }
        EXPECT_EQ(ended, c.endTick);
        ASSERT_FALSE(seconds.empty());
        // The first report is for second 1; there is none for second 0.
        EXPECT_EQ(seconds.front(), 1);
    }
}

TEST(Pipeline, TeardownGoesOnPastARefusedCardRequest)
{
    Fixture f;
    Pipeline pipeline({f.stream(1), f.stream(1)}, {}, f.log);
    ASSERT_TRUE(pipeline.setUp()) << f.text();
    // Only stream 0 refuses, so stream 1 shows that the remaining streams are still stopped and
    // torn down normally.
    f.receivers[0]->failStop = true;
    f.receivers[0]->feedPattern(100);
    ASSERT_TRUE(waitFor([&] { return f.consumers[0]->bytesHandled() == 100; }));

    pipeline.stopIntake();
    EXPECT_TRUE(pipeline.tick(noSecond)) << "a refused request ends the run";
    const Pipeline::Snapshot last = pipeline.tearDown();
    // Both receivers are gone, including the one whose stop() threw: its destructor ends the
    // thread by the base's stop().
    EXPECT_EQ(f.destroyed.load(), 2);
    const std::string text = f.text();
    EXPECT_NE(text.find("### Error from ioctl(MASK_IRQ)\n"), std::string::npos) << text;
    ASSERT_EQ(last.streams.size(), 2u);
    EXPECT_TRUE(last.streams[0].failed);
    EXPECT_EQ(last.streams[0].error, "Error from ioctl(MASK_IRQ)");
    EXPECT_FALSE(last.streams[1].failed);
    // The consumer no longer exists here, so its count must have been saved in the snapshot before
    // it was destroyed.
    EXPECT_EQ(last.streams[0].consumers[0].handled, 100u) << "the snapshot lost the consumer's count";
    EXPECT_TRUE(pipeline.failed());
    // A second call finds nothing left to stop and must not repeat the refused request.
    EXPECT_NO_THROW(pipeline.tearDown());
}

TEST(Pipeline, SetUpFailureReportsAndUndoesWhatWasBuilt)
{
    struct Case {
        const char* name;
        bool badReceiver;
        int consumers;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"receiver", true, 1, "### VarekReceiver: no such source\n"},
        {"one consumer too many", false, ByteRing::MAX_READERS + 1,
         ": the stream has as many consumers as its ring takes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::vector<Pipeline::StreamPlan> plans = {f.stream(1), f.stream(c.consumers)};
        if (c.badReceiver) {
            // Replaces the fixture's maker, so f.receivers[1] stays null. The receiver is built
            // without trouble but carries an error text, which is what setUp() has to notice.
            plans[1].makeReceiver = [&f]() {
                auto receiver = std::make_unique<QuietReceiver>(1, f.log, f.destroyed);
                receiver->addToErrorString("no such source");
                return receiver;
            };
        }
        Pipeline pipeline(std::move(plans), {}, f.log);
        EXPECT_FALSE(pipeline.setUp());
        const std::string text = f.text();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // In both rows two receivers were built, the good one of stream 0 and the one of the
        // failing stream, and both must be undone.
        EXPECT_EQ(f.destroyed.load(), 2) << "a receiver that was built is still there";
        // failed() speaks of a run; a set-up that goes wrong is told by the return value of
        // setUp() alone.
        EXPECT_FALSE(pipeline.failed());
    }
}

}  // namespace
}  // namespace varek::test
