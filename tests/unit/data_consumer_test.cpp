#include "consumers/DataConsumer.h"
#include "consumers/DataDrain.h"
#include "tests/unit/CounterFeed.h"
#include "tests/unit/FedReceiver.h"
#include "tests/WaitFor.h"
#include "tools/CounterPattern.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

// A fed ring that tells what space its readers have given back to the producer.
class RecordingRing : public FedReceiver {
public:
    using FedReceiver::FedReceiver;
    std::uint64_t takeReturned() { return producer().takeReturned(); }
};

// The base drain with the flushing flag and error text under test control; it records the spans
// it is handed (written by the consumer thread, read after stop()).
class ProbeConsumer : public DataConsumer {
public:
    ProbeConsumer(VarekReceiver* receiver, std::ostream& log, bool flushing, std::string name = "",
                  std::string error = "")
        : DataConsumer(receiver, log)
    {
        m_flushing = flushing;
        m_name = std::move(name);
        m_errorText = std::move(error);
    }
    int consumerType() override { return 0; }
    std::vector<std::uint64_t> spans;

protected:
    std::uint64_t deliver(std::span<const char> span) override
    {
        spans.push_back(span.size());
        return DataConsumer::deliver(span);
    }
};

TEST(DataConsumer, DrainsWrappedDataInTwoSpans)
{
    for (const bool flushing : {false, true}) {
        SCOPED_TRACE(flushing ? "flushing" : "handling");
        std::ostringstream log;
        RecordingRing ring(1000, 0, log);
        ring.skipTo(900);
        ring.takeReturned();
        const std::string bytes(150, 'c');
        ASSERT_TRUE(ring.feed(bytes.data(), bytes.size()));
        ProbeConsumer consumer(&ring, log, flushing);
        consumer.start();
        ASSERT_TRUE(waitFor([&] { return consumer.bytesHandled() + consumer.bytesFlushed() == 150; }));
        consumer.stop();
        const std::vector<std::uint64_t> handedOn = flushing ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{100, 50};
        EXPECT_EQ(consumer.spans, handedOn) << "a span must end at the end of the ring";
        EXPECT_EQ(ring.takeReturned(), 150u) << "every released byte goes back to the producer";
        EXPECT_EQ(ring.readOffset(), 50u);
        EXPECT_FALSE(ring.hasData());
        EXPECT_EQ(consumer.bytesHandled(), flushing ? 0u : 150u);
        EXPECT_EQ(consumer.bytesFlushed(), flushing ? 150u : 0u);
    }
}

TEST(DataConsumer, DrainKeepsUpWithAProducer)
{
    std::ostringstream log;
    FedReceiver ring(65536, 4, log);
    DataDrain drain(&ring, log);
    EXPECT_EQ(drain.consumerType(), 0);
    drain.start();
    const std::vector<char> chunk(3000, 'd');
    std::uint64_t produced = 0;
    while (produced < 1000000) {
        // A feed that finds no room is tried again. The ring holds at most 21 whole chunks, while
        // the loop needs 334 (1002000 bytes), so it finishes only if the drain keeps releasing
        // space.
        ASSERT_TRUE(waitFor([&] { return ring.feed(chunk.data(), chunk.size()); })) << "the drain never made room";
        produced += chunk.size();
    }
    ASSERT_TRUE(waitFor([&] { return drain.bytesHandled() == produced; }));
    drain.stop();
    EXPECT_EQ(ring.bytesReceived(), produced);
    EXPECT_FALSE(ring.hasData());
}

TEST(DataConsumer, WithoutReceiverTheThreadEndsAtOnce)
{
    std::ostringstream log;
    ProbeConsumer consumer(nullptr, log, false);
    consumer.start();
    consumer.stop();
    EXPECT_EQ(consumer.bytesHandled(), 0u);
    EXPECT_FALSE(consumer.queueUserNotEmpty());
    EXPECT_EQ(consumer.queueUserCount(), 0u);
}

// A destination that never takes anything, as a pusher with no worker connected.
class StuckConsumer : public DataConsumer {
public:
    StuckConsumer(VarekReceiver* receiver, std::ostream& log, LagPolicy policy)
        : DataConsumer(receiver, log)
    {
        m_name = "zp0";
        setLagPolicy(policy);
    }
    int consumerType() override { return 0; }

protected:
    std::uint64_t deliver(std::span<const char>) override { return 0; }
};

// One stream, a recording that keeps up and a consumer whose destination takes nothing, fed ten
// times the ring: only a holding consumer may stop the feed, and every byte is accounted for.
TEST(DataConsumer, LagPolicyDecidesWhetherAStuckConsumerHoldsTheRing)
{
    struct Case {
        LagPolicy policy;
        bool feedStops;
        bool undelivered;
        bool dropped;
    };
    for (const Case& c : {Case{LagPolicy::hold, true, true, false}, Case{LagPolicy::drop, false, false, true},
                          Case{LagPolicy::detach, false, true, false}}) {
        SCOPED_TRACE(lagPolicyName(c.policy));
        constexpr std::uint64_t RING = 65536;
        std::ostringstream ringLog;
        std::ostringstream drainLog;
        std::ostringstream stuckLog;
        FedReceiver ring(RING, 0, ringLog);
        DataDrain recording(&ring, drainLog);
        StuckConsumer stuck(&ring, stuckLog, c.policy);
        recording.start();
        stuck.start();
        const std::vector<char> chunk(3000, 'p');
        std::uint64_t produced = 0;
        bool stopped = false;
        // Long enough for a loaded machine to run the consumers' threads: a dropping or detaching
        // consumer makes room within its idle wait, a holding one never does.
        constexpr auto ROOM_WITHIN = std::chrono::seconds(1);
        while (produced < 10 * RING && !stopped) {
            if (waitFor([&] { return ring.feed(chunk.data(), chunk.size()); }, ROOM_WITHIN)) {
                produced += chunk.size();
            } else {
                stopped = true;
            }
        }
        EXPECT_EQ(stopped, c.feedStops);
        ASSERT_TRUE(waitFor([&] { return recording.bytesHandled() == produced; }));
        recording.stop();
        stuck.stop();
        EXPECT_EQ(ring.bytesReceived(), produced);
        EXPECT_EQ(stuck.bytesHandled(), 0u);
        EXPECT_EQ(stuck.bytesFlushed(), 0u);
        EXPECT_EQ(stuck.bytesDropped() + stuck.bytesUndelivered(), produced);
        EXPECT_EQ(stuck.bytesDropped() != 0, c.dropped);
        if (c.feedStops) {
            EXPECT_LT(produced, RING);
        } else {
            EXPECT_EQ(produced, 10 * RING / chunk.size() * chunk.size() + chunk.size());
        }
        const bool detached = stuckLog.str().find("zp0: lagged behind and let go of ") != std::string::npos;
        EXPECT_EQ(detached, c.policy == LagPolicy::detach) << stuckLog.str();
        EXPECT_EQ(!stuck.writeError().empty(), c.undelivered) << stuck.writeError();
        if (c.undelivered) {
            EXPECT_GT(stuck.bytesUndelivered(), RING / 2);
        }
    }
}

// A kind whose destination sends from the ring, as a messaging library does: it lends each piece
// to a thread of its own (the library's), which reads the piece later and lets go of the pieces in
// pairs, the later one first. The kind gives the pieces back in stream order once let go of.
class LendingConsumer : public DataConsumer {
public:
    static constexpr std::uint64_t PIECE = 4096;
    static constexpr std::size_t LOANS = 32;

    LendingConsumer(VarekReceiver* receiver, std::ostream& log)
        : DataConsumer(receiver, log)
        , m_library([this] { serve(); })
    {
        setLends(true);
        setPacing({0, std::chrono::milliseconds(0), 0, std::chrono::milliseconds(1)});
    }
    ~LendingConsumer() override
    {
        DataConsumer::stop();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closing = true;
        }
        m_queued.notify_all();
        m_library.join();
    }
    int consumerType() override { return 0; }
    // Whether the library found a piece that was no longer the stream's when it read it.
    bool overwritten() const { return m_overwritten.load(); }
    std::uint64_t mostLent() const { return m_mostLent.load(); }

protected:
    std::uint64_t deliver(std::span<const char> span) override
    {
        giveBackFreed();
        if (m_out == LOANS) {
            return 0;
        }
        Loan& loan = m_loans[(m_first + m_out) % LOANS];
        loan.from = span.data();
        loan.bytes = std::min(span.size(), PIECE);
        loan.offset = streamOffset();
        loan.freed.store(false, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_queue.push_back(&loan);
        }
        m_queued.notify_all();
        ++m_out;
        m_bytesHandled += loan.bytes;
        m_mostLent.store(std::max(m_mostLent.load(), bytesLent() + loan.bytes));
        return loan.bytes;
    }
    void chores() override { giveBackFreed(); }
    void finish() override
    {
        for (giveBackFreed(); m_out != 0; giveBackFreed()) {
            waitForWake(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        }
    }

private:
    struct Loan {
        const char* from = nullptr;
        std::uint64_t bytes = 0;
        std::uint64_t offset = 0;
        std::atomic<bool> freed{false};
    };

    void giveBackFreed()
    {
        std::uint64_t bytes = 0;
        while (m_out != 0 && m_loans[m_first % LOANS].freed.load(std::memory_order_acquire)) {
            bytes += m_loans[m_first % LOANS].bytes;
            ++m_first;
            --m_out;
        }
        if (bytes != 0) {
            giveBack(bytes);
        }
    }
    void serve()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        while (true) {
            // A lone piece waits a little for its partner, so that most go out of order.
            m_queued.wait_for(lock, std::chrono::milliseconds(1), [this] { return m_closing || m_queue.size() >= 2; });
            if (m_queue.empty()) {
                if (m_closing) {
                    return;
                }
                continue;
            }
            std::vector<Loan*> pair(m_queue.begin(), m_queue.begin() + std::min<std::size_t>(2, m_queue.size()));
            m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(pair.size()));
            lock.unlock();
            for (auto it = pair.rbegin(); it != pair.rend(); ++it) {
                const Loan& loan = **it;
                if (!varek::tools::CounterPattern::matches(
                        loan.offset, {reinterpret_cast<const std::byte*>(loan.from), loan.bytes})) {
                    m_overwritten = true;
                }
                m_stream->wakeReaders();
                (*it)->freed.store(true, std::memory_order_release);
            }
            lock.lock();
        }
    }

    std::array<Loan, LOANS> m_loans;
    // Consumer thread only.
    std::uint64_t m_first = 0;
    std::uint64_t m_out = 0;
    std::atomic<bool> m_overwritten{false};
    std::atomic<std::uint64_t> m_mostLent{0};
    // Guards m_queue and m_closing, the hand-over to the library's thread.
    std::mutex m_lock;
    std::condition_variable m_queued;
    std::deque<Loan*> m_queue;
    bool m_closing = false;
    std::thread m_library;
};

// A stream many times the ring through a lending kind: the ring gets each piece back only after
// the library let go of it and of every piece before it, so no piece is overwritten while lent,
// and every byte is handled and given back in the end.
TEST(DataConsumer, LentBytesGoBackInStreamOrderOnlyOnceLetGo)
{
    constexpr std::uint64_t RING = 65536;
    constexpr std::uint64_t TOTAL = 64 * RING;
    std::ostringstream log;
    RecordingRing ring(RING, 0, log);
    LendingConsumer consumer(&ring, log);
    consumer.start();
    ASSERT_EQ(feedCounterStream(ring, 0, TOTAL, 3000), TOTAL);
    ASSERT_TRUE(waitFor([&] { return consumer.bytesHandled() == TOTAL; }));
    consumer.stop();
    EXPECT_FALSE(consumer.overwritten()) << "a piece went back to the ring while the library still read it";
    EXPECT_GT(consumer.mostLent(), LendingConsumer::PIECE) << "the library never held two pieces at once";
    EXPECT_EQ(consumer.bytesLent(), 0u);
    EXPECT_EQ(consumer.bytesUndelivered(), 0u);
    EXPECT_EQ(ring.takeReturned(), TOTAL);
    EXPECT_FALSE(ring.hasData());
}

TEST(DataConsumer, ErrorStringIsNamePlusText)
{
    std::ostringstream log;
    // The name alone is no error: without a text, errorString() is empty and hasError() is false.
    EXPECT_EQ(ProbeConsumer(nullptr, log, false, "DataSender0", "X").errorString(), "DataSender0: X");
    EXPECT_TRUE(ProbeConsumer(nullptr, log, false, "DataSender0", "X").hasError());
    EXPECT_EQ(ProbeConsumer(nullptr, log, false, "DataSender0").errorString(), "");
    EXPECT_FALSE(ProbeConsumer(nullptr, log, false, "DataSender0").hasError());
}

}  // namespace
}  // namespace varek::test
