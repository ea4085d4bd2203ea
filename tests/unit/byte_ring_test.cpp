// The ring's rules through its own producer and consumer sides: the full and margin rules, the
// spans, occupancy, the wrap count, the byte limit and the end of acceptance, several readers with
// the slowest holding the ring, and producer and reader threads passing a counted stream through it.

#include "ring/ByteRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace varek {
namespace {

constexpr std::uint64_t SIZE = 1000;  // margin 125
constexpr std::uint64_t ALL = std::numeric_limits<std::uint64_t>::max();

// A ring over memory of its own, brought to a state through its public sides only.
struct Ring {
    explicit Ring(std::uint64_t size = SIZE)
        : memory(size, '\0')
        , ring(memory)
    {
    }

    // Moves both (equal) offsets on to `offset`, publishing and releasing in steps that keep the
    // ring far from full.
    void moveTo(std::uint64_t offset)
    {
        for (std::uint64_t moved = 0; moved < offset;) {
            const std::uint64_t step = std::min<std::uint64_t>(ring.size() / 4, offset - moved);
            EXPECT_EQ(ring.publish(step), step);
            ring.release(0, ring.readable().size());
            moved += step;
        }
    }
    // Brings the ring to data from `read` on, `used` bytes long; a device's write is published
    // even when it fills the ring.
    void place(std::uint64_t read, std::uint64_t used)
    {
        moveTo(read);
        if (used != 0) {
            ring.publishWritten(used);
        }
    }
    std::uint64_t offsetOf(const char* p) const { return static_cast<std::uint64_t>(p - memory.data()); }

    std::vector<char> memory;
    ByteRing ring;
};

TEST(ByteRing, FullCheckKeepsOneEighthFree)
{
    const struct {
        std::uint64_t read;
        std::uint64_t proposed;
        bool full;
    } cases[] = {
        {0, 875, false},                       // free space exactly the margin
        {0, 876, true},                        // one byte less
        {500, 375, false},                     // wrapping: 500 - 375 = 125
        {500, 376, true},  {100, 975, false},  // 100 - 975 + 1000 = 125
        {100, 976, true},  {100, 100, true},   // at the read offset nothing is free
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("read " + std::to_string(c.read) + ", proposed " + std::to_string(c.proposed));
        Ring r;
        r.moveTo(c.read);
        EXPECT_EQ(r.ring.fullCheck(c.proposed), c.full);
        EXPECT_EQ(r.ring.full(), c.full);
        EXPECT_EQ(r.ring.fullOccurred(), c.full);
    }
}

TEST(ByteRing, FullCheckReportsOnlyTheMomentItSetsTheFlag)
{
    Ring r;
    EXPECT_TRUE(r.ring.fullCheck(900));
    r.ring.resetFullOccurred();
    EXPECT_FALSE(r.ring.fullCheck(950)) << "already full";
    EXPECT_TRUE(r.ring.full());
    EXPECT_TRUE(r.ring.fullOccurred()) << "set again by every check that finds too little free";
}

TEST(ByteRing, SpansAndOccupancy)
{
    const struct {
        std::uint64_t read;
        std::uint64_t used;
        bool hasData;
        std::uint64_t readable;
        std::uint64_t percent;
    } cases[] = {
        {0, 0, false, 0, 0},         {0, 4, true, 4, 0},          // 0.4 % rounds down
        {0, 5, true, 5, 1},                                       // 0.5 % rounds up
        {900, 150, true, 100, 15},                                // wraps: 100 before the end, 50 after
        {999, 1, true, 1, 0},        {0, 1000, true, 1000, 100},  // a device filled the whole ring
        {300, 1000, true, 700, 100},                              // the same, spans stop at the end
        {0, 995, true, 995, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("read " + std::to_string(c.read) + ", used " + std::to_string(c.used));
        Ring r;
        r.place(c.read, c.used);
        EXPECT_EQ(r.ring.hasData(), c.hasData);
        const std::span<char> span = r.ring.readable();
        EXPECT_EQ(span.size(), c.readable);
        EXPECT_EQ(r.offsetOf(span.data()), c.read);
        EXPECT_EQ(r.offsetOf(r.ring.front()), c.read);
        EXPECT_EQ(r.ring.usedBytes(), c.used);
        EXPECT_EQ(r.ring.fullPercentage(), c.percent);
    }
}

TEST(ByteRing, WrappedDataIsOfferedInTwoSpans)
{
    Ring r;
    r.place(SIZE - 100, 150);
    ASSERT_EQ(r.ring.readable().size(), 100u);
    r.ring.release(0, 100);
    EXPECT_EQ(r.offsetOf(r.ring.front()), 0u) << "consuming up to the end wraps the read offset to 0";
    EXPECT_EQ(r.ring.readable().size(), 50u);
    r.ring.release(0, 50);
    EXPECT_FALSE(r.ring.hasData());
}

TEST(ByteRing, ReleasingClearsFullOnceTheMarginIsFree)
{
    const struct {
        std::uint64_t read;
        std::uint64_t used;
        std::uint64_t released;
        bool fullAfter;
    } cases[] = {
        {200, 1000, 124, true},                            // 124 free, below the margin
        {200, 1000, 125, false}, {200, 1000, 800, false},  // up to the end
        {0, 1000, 1000, false},                            // the whole full ring at once: empty
        {0, 900, 900, false},                              // all the data: the whole ring is free
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("read " + std::to_string(c.read) + ", released " + std::to_string(c.released));
        Ring r;
        r.place(c.read, c.used);
        ASSERT_TRUE(r.ring.full());
        r.ring.release(0, c.released);
        EXPECT_EQ(r.ring.full(), c.fullAfter);
        EXPECT_EQ(r.offsetOf(r.ring.front()), (c.read + c.released) % SIZE);
        EXPECT_TRUE(r.ring.fullOccurred()) << "only the status reader clears it";
    }
}

TEST(ByteRing, ReleasingNothingChangesNothing)
{
    Ring r;
    r.place(300, 1000);
    r.ring.release(0, 0);
    EXPECT_TRUE(r.ring.full());
    EXPECT_EQ(r.ring.readable().size(), 700u);
}

TEST(ByteRing, WritableSpaceIsTheFreeSpaceInUpToTwoPieces)
{
    const struct {
        std::uint64_t read;
        std::uint64_t used;
        std::uint64_t max;
        std::uint64_t first;
        std::uint64_t second;
    } cases[] = {
        {900, 0, 300, 100, 200},                          // empty ring: all of it is free, across the end
        {900, 0, ALL, 100, 900},                          // the whole ring, never more
        {200, 300, ALL, 500, 200},                        // from the write offset round to the read offset
        {200, 300, 50, 50, 0},     {0, 1000, ALL, 0, 0},  // full to the last byte: nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("read " + std::to_string(c.read) + ", used " + std::to_string(c.used));
        Ring r;
        r.place(c.read, c.used);
        const ByteRing::Writable space = r.ring.writable(c.max);
        EXPECT_EQ(space.first.size(), c.first);
        EXPECT_EQ(space.second.size(), c.second);
        EXPECT_EQ(space.size(), c.first + c.second);
        if (c.first != 0) {
            EXPECT_EQ(r.offsetOf(space.first.data()), (c.read + c.used) % SIZE);
        }
        if (c.second != 0) {
            EXPECT_EQ(r.offsetOf(space.second.data()), 0u);
        }
    }
}

TEST(ByteRing, FirstFullEndsAcceptanceForGood)
{
    Ring r;
    EXPECT_EQ(r.ring.publish(400), 400u);
    EXPECT_EQ(r.ring.publish(400), 400u);
    EXPECT_EQ(r.ring.publish(100), 0u) << "900 of 1000 bytes would leave less than 125 free";
    EXPECT_TRUE(r.ring.full());
    EXPECT_FALSE(r.ring.accepting());
    EXPECT_EQ(r.ring.bytesReceived(), 800u);
    EXPECT_EQ(r.ring.fullPercentage(), 80u);

    r.ring.release(0, r.ring.readable().size());
    EXPECT_FALSE(r.ring.full());
    EXPECT_FALSE(r.ring.hasData());
    EXPECT_EQ(r.ring.publish(100), 0u) << "an emptied ring still takes nothing";
    EXPECT_EQ(r.ring.publish(300), 0u);
    EXPECT_EQ(r.ring.bytesReceived(), 800u);
    EXPECT_FALSE(r.ring.hasData());
    EXPECT_EQ(r.ring.wrapCount(), 1) << "the dropped step that reached the end still counts a wrap";
}

TEST(ByteRing, WrapCountsEveryStepThatReachesTheEnd)
{
    Ring r;
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(r.ring.publish(300), 300u) << "step " << i;
        r.ring.release(0, r.ring.readable().size());
        r.ring.release(0, r.ring.readable().size());
    }
    EXPECT_EQ(r.ring.wrapCount(), 2) << "2700 bytes: the ends at 1200 and 2100 were reached; 3000 not yet";
    ASSERT_EQ(r.ring.publish(300), 300u);
    EXPECT_EQ(r.ring.wrapCount(), 3) << "a step ending exactly at the end counts";
    EXPECT_EQ(r.offsetOf(r.ring.writable(1).first.data()), 0u);
}

TEST(ByteRing, ByteLimitTakesThePublishThatStartsBelowIt)
{
    const struct {
        std::uint64_t limit;
        std::uint64_t record;
        std::uint64_t total;
    } cases[] = {{100, 60, 180}, {120, 60, 180}, {121, 60, 240}, {1, 60, 120}, {0, 60, 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        Ring r;
        r.ring.setByteLimit(c.limit);
        for (int i = 0; i < 10; ++i) {
            r.ring.publish(c.record);
            r.ring.release(0, r.ring.readable().size());
            r.ring.release(0, r.ring.readable().size());
        }
        EXPECT_EQ(r.ring.bytesReceived(), c.total);
        EXPECT_EQ(r.ring.accepting(), c.limit == 0);
    }
}

// A train of records published in one step must leave the ring as publishing them one by one
// would; where the one-by-one rules would refuse or stop at any of them, the step is declined and
// the ring is left untouched.
TEST(ByteRing, RecordsPublishedWholeEndAsOneByOne)
{
    const struct {
        const char* name;
        std::uint64_t read;   // where the ring's data starts
        std::uint64_t used;   // how much it holds
        std::uint64_t limit;  // byte limit, 0 for none
        std::vector<std::uint64_t> records;
        bool whole;
    } cases[] = {
        {"fits", 0, 0, 0, {100, 100, 100}, true},
        {"ends exactly at the end", 700, 0, 0, {100, 100, 100}, true},
        {"crosses the end", 850, 0, 0, {100, 100, 100}, true},
        {"keeps exactly the margin free", 0, 575, 0, {100, 100, 100}, true},
        {"last record would fill", 0, 576, 0, {100, 100, 100}, false},
        {"first record would fill", 0, 800, 0, {100, 100}, false},
        {"already full", 0, 950, 0, {10}, false},
        {"limit beyond the records", 0, 0, 401, {100, 100, 100, 100}, true},
        {"limit reached by the records", 0, 0, 400, {100, 100, 100, 100}, false},
        {"limit within the records", 0, 0, 150, {100, 100, 100}, false},
    };
    const auto state = [](Ring& r) {
        return std::vector<std::uint64_t>{r.ring.bytesReceived(),
                                          static_cast<std::uint64_t>(r.ring.wrapCount()),
                                          r.ring.full(),
                                          r.ring.accepting(),
                                          r.ring.usedBytes(),
                                          r.offsetOf(r.ring.writable(1).first.data())};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ring whole;
        Ring oneByOne;
        for (Ring* r : {&whole, &oneByOne}) {
            r->place(c.read, c.used);
            r->ring.setByteLimit(c.limit == 0 ? 0 : r->ring.bytesReceived() + c.limit);
        }
        const std::vector<std::uint64_t> before = state(whole);
        std::uint64_t total = 0;
        for (const std::uint64_t record : c.records) {
            total += record;
        }
        ASSERT_EQ(whole.ring.publishWhole(total), c.whole);
        if (!c.whole) {
            EXPECT_EQ(state(whole), before) << "a declined step changes nothing";
            for (const std::uint64_t record : c.records) {
                whole.ring.publish(record);
            }
        }
        for (const std::uint64_t record : c.records) {
            oneByOne.ring.publish(record);
        }
        EXPECT_EQ(state(whole), state(oneByOne));
    }
}

TEST(ByteRing, DeviceWritesArePublishedEvenIntoAFullRing)
{
    Ring r;
    EXPECT_TRUE(r.ring.publishWritten(800));
    EXPECT_FALSE(r.ring.publishWritten(150)) << "950 of 1000 used: the device must be held back";
    EXPECT_TRUE(r.ring.full());
    EXPECT_EQ(r.ring.bytesReceived(), 950u);
    EXPECT_FALSE(r.ring.publishWritten(50)) << "what it wrote meanwhile still arrives";
    EXPECT_EQ(r.ring.bytesReceived(), 1000u);
    EXPECT_EQ(r.ring.fullPercentage(), 100u);
    EXPECT_EQ(r.ring.wrapCount(), 1);

    Ring limited;
    limited.ring.setByteLimit(100);
    EXPECT_TRUE(limited.ring.publishWritten(100));
    EXPECT_FALSE(limited.ring.publishWritten(200)) << "the pass that starts at the limit is the last";
    EXPECT_EQ(limited.ring.bytesReceived(), 300u);
}

TEST(ByteRing, EmptyMemoryGivesAnEmptyRing)
{
    ByteRing ring({});
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_FALSE(ring.hasData());
    EXPECT_EQ(ring.readable().size(), 0u);
    EXPECT_EQ(ring.fullPercentage(), 0u);
}

// The producer's side of the threaded tests: writes the counted stream (byte i is i mod 251) into
// free space in records whose sizes `next` gives (starting from 1), publishing each, and keeps the
// margin free so that the ring never fills and stops. False when a publish was refused.
bool produceCounted(ByteRing& ring, std::uint64_t total, const std::function<std::uint64_t(std::uint64_t)>& next,
                    const std::atomic<bool>& stop)
{
    std::uint64_t produced = 0;
    std::uint64_t record = 1;
    while (produced < total && !stop) {
        const std::uint64_t n = std::min(record, total - produced);
        const ByteRing::Writable space = ring.writable(ALL);
        if (space.size() < n + ring.margin()) {
            std::this_thread::yield();
            continue;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const char byte = static_cast<char>((produced + i) % 251);
            (i < space.first.size() ? space.first[i] : space.second[i - space.first.size()]) = byte;
        }
        if (ring.publish(n) != n) {
            return false;
        }
        produced += n;
        record = next(record);
    }
    return true;
}

TEST(ByteRing, SlowestReaderHoldsTheSpaceAndTheFullRule)
{
    Ring r;
    ASSERT_EQ(r.ring.addReader(), 0) << "the first consumer takes the reader that was there";
    ASSERT_EQ(r.ring.addReader(), 1);
    ASSERT_EQ(r.ring.publish(500), 500u);
    EXPECT_EQ(r.ring.release(0, 500), 0u) << "reader 1 still holds every byte";
    EXPECT_FALSE(r.ring.hasData(0));
    EXPECT_TRUE(r.ring.hasData(1));
    EXPECT_TRUE(r.ring.holdsData());
    EXPECT_EQ(r.ring.fullPercentage(), 50u);
    EXPECT_EQ(r.ring.writable(ALL).size(), 500u);

    EXPECT_EQ(r.ring.release(1, 200), 200u);
    EXPECT_EQ(r.ring.publish(500), 500u) << "200 stay free, above the margin";
    EXPECT_EQ(r.ring.publish(100), 0u) << "the rule counts from the slowest reader";
    EXPECT_TRUE(r.ring.full());
    // A device's bytes land even so: 100 stay free, below the margin.
    EXPECT_FALSE(r.ring.publishWritten(100));
    EXPECT_EQ(r.ring.release(0, r.ring.readable(0).size()), 0u);
    EXPECT_EQ(r.ring.release(0, r.ring.readable(0).size()), 0u) << "the rest, after the end of the memory";
    EXPECT_FALSE(r.ring.hasData(0));
    EXPECT_TRUE(r.ring.full()) << "the faster reader frees nothing";
    EXPECT_EQ(r.ring.release(1, 300), 300u);
    EXPECT_FALSE(r.ring.full());
    EXPECT_EQ(r.offsetOf(r.ring.front(1)), 500u);
    EXPECT_EQ(r.offsetOf(r.ring.front(0)), 100u) << "reader 0 has read up to the write position";
}

TEST(ByteRing, LaterReaderStartsAtTheTail)
{
    Ring r;
    ASSERT_EQ(r.ring.addReader(), 0);
    ASSERT_EQ(r.ring.publish(300), 300u);
    ASSERT_EQ(r.ring.release(0, 100), 100u);
    const int late = r.ring.addReader();
    ASSERT_EQ(late, 1);
    EXPECT_EQ(r.ring.readable(late).size(), 200u) << "it sees what no reader has released";
    EXPECT_EQ(r.offsetOf(r.ring.front(late)), 100u);
    for (int i = 2; i < ByteRing::MAX_READERS; ++i) {
        EXPECT_EQ(r.ring.addReader(), i);
    }
    EXPECT_EQ(r.ring.addReader(), -1);
    EXPECT_EQ(r.ring.readers(), ByteRing::MAX_READERS);
}

// One producer and three readers at different speeds: each reader gets the whole counted stream.
TEST(ByteRing, ReadersOnThreadsEachGetEveryByteInOrder)
{
    constexpr std::uint64_t ringSize = 4096;
    constexpr std::uint64_t total = 1 << 19;
    constexpr int readers = 3;
    Ring r(ringSize);
    for (int i = 0; i < readers; ++i) {
        ASSERT_EQ(r.ring.addReader(), i);
    }
    std::atomic<bool> stop{false};
    std::thread producer([&] { produceCounted(r.ring, total, [](std::uint64_t) { return 97; }, stop); });
    std::atomic<std::uint64_t> returned{0};
    std::vector<std::uint64_t> consumed(readers, 0);
    std::vector<std::thread> threads;
    for (int reader = 0; reader < readers; ++reader) {
        threads.emplace_back([&, reader] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            std::uint64_t done = 0;
            while (done < total && std::chrono::steady_clock::now() < deadline) {
                const std::span<char> span = r.ring.readable(reader);
                if (span.empty()) {
                    std::this_thread::yield();
                    continue;
                }
                // Slower readers take less at a time.
                const std::uint64_t n = std::min<std::uint64_t>(span.size(), 1000 / (reader + 1));
                for (std::uint64_t i = 0; i < n; ++i) {
                    if (span[i] != static_cast<char>((done + i) % 251)) {
                        return;
                    }
                }
                returned += r.ring.release(reader, n);
                done += n;
            }
            consumed[static_cast<std::size_t>(reader)] = done;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    stop = true;
    producer.join();
    for (int reader = 0; reader < readers; ++reader) {
        EXPECT_EQ(consumed[static_cast<std::size_t>(reader)], total) << "reader " << reader;
    }
    EXPECT_EQ(returned.load(), total) << "the producer got back exactly what all readers were done with";
    EXPECT_FALSE(r.ring.fullOccurred());
}

// The producer writes a counted stream into free space and publishes it; the consumer checks every
// byte of what it is offered. Without the ordering that the ring's lock gives, the consumer could
// see the write position move before the bytes (the thread sanitizer reports it).
TEST(ByteRing, ProducerAndConsumerThreadsPassEveryByteInOrder)
{
    constexpr std::uint64_t ringSize = 4096;
    constexpr std::uint64_t total = 1 << 20;
    Ring r(ringSize);
    std::atomic<bool> stopProducer{false};
    std::atomic<bool> publishRefused{false};
    std::thread producer([&] {
        publishRefused = !produceCounted(
            r.ring, total, [](std::uint64_t record) { return record % 700 + 37; }, stopProducer);
    });
    std::uint64_t consumed = 0;
    bool intact = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (consumed < total && intact && !publishRefused && std::chrono::steady_clock::now() < deadline) {
        const std::span<char> span = r.ring.readable();
        if (span.empty()) {
            std::this_thread::yield();
            continue;
        }
        for (std::uint64_t i = 0; i < span.size() && intact; ++i) {
            intact = span[i] == static_cast<char>((consumed + i) % 251);
        }
        ASSERT_TRUE(intact) << "wrong byte after " << consumed;
        r.ring.release(0, span.size());
        consumed += span.size();
    }
    stopProducer = true;
    producer.join();
    EXPECT_FALSE(publishRefused) << "a publish that kept the margin free was refused";
    EXPECT_EQ(consumed, total) << "the stream did not arrive within 30 s";
    EXPECT_EQ(r.ring.bytesReceived(), total);
    EXPECT_FALSE(r.ring.fullOccurred());
    EXPECT_EQ(r.ring.wrapCount(), static_cast<int>(total / ringSize));
}

// A reader that only ever sleeps without a timer of its own gets every publish: each one that meets
// its wish wakes it, none is lost between its last look and its sleep, and wakeReaders() ends the
// sleep whatever the ring holds. A lost wake-up would leave the reader asleep for the hour.
TEST(ByteRing, SleepingReaderIsWokenByEveryPublishThatMeetsItsWish)
{
    constexpr int steps = 2000;
    constexpr std::uint64_t step = 3;
    Ring r(4096);
    std::atomic<std::uint64_t> consumed{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const std::span<char> span = r.ring.readable();
            if (span.empty()) {
                r.ring.waitForData(0, 0, std::chrono::steady_clock::now() + std::chrono::hours(1));
                continue;
            }
            r.ring.release(0, span.size());
            consumed += span.size();
        }
    });
    bool caughtUp = true;
    for (int i = 0; i < steps && caughtUp; ++i) {
        ASSERT_EQ(r.ring.publish(step), step);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (consumed.load() < (i + 1) * step && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        caughtUp = consumed.load() == (i + 1) * step;
    }
    done = true;
    r.ring.wakeReaders();
    reader.join();
    EXPECT_TRUE(caughtUp) << "the reader slept through a publish after " << consumed.load() << " bytes";
    EXPECT_EQ(r.ring.unread(0), 0u);
}

// A wish for more than the reader holds: the publish that meets it wakes the reader; a sleep with
// nothing coming ends at its time.
TEST(ByteRing, WaitEndsAtTheWishOrAtItsTime)
{
    Ring r;
    ASSERT_EQ(r.ring.publish(10), 10u);
    std::atomic<bool> woke{false};
    std::thread reader([&] {
        r.ring.waitForData(0, 10, std::chrono::steady_clock::now() + std::chrono::hours(1));
        woke = true;
    });
    ASSERT_EQ(r.ring.publish(1), 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!woke && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(woke) << "the publish that brought the 11th byte did not wake the reader";
    reader.join();
    EXPECT_EQ(r.ring.unread(0), 11u);

    const auto start = std::chrono::steady_clock::now();
    r.ring.waitForData(0, 11, start + std::chrono::milliseconds(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace varek
