#include "RingProbe.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace varek::test {
namespace {

constexpr std::uint64_t SIZE = 1000; // margin 125

struct FullCheckCase {
    std::uint64_t read;
    std::uint64_t proposed;
    bool fullBefore;
    bool returns;
    bool fullAfter;
};

TEST(ReceiverRing, FullCheckKeepsOneEighthFree)
{
    const FullCheckCase cases[] = {
        {0, 875, false, false, false}, // free space exactly the margin: accepted
        {0, 876, false, true, true},   // one byte less: full
        {500, 375, false, false, false},
        {500, 376, false, true, true},
        {100, 100, false, true, true},  // proposed equals read offset: nothing free
        {100, 975, false, false, false}, // wraps: 100 - 975 + 1000 = 125
        {100, 976, false, true, true},
        {0, 900, true, false, true},     // already full: not "just set"
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        RingProbe ring(SIZE, 0, log);
        ring.setOffsets(c.read, c.read, c.fullBefore);
        SCOPED_TRACE("read " + std::to_string(c.read) + " proposed " + std::to_string(c.proposed));
        EXPECT_EQ(ring.check(c.proposed), c.returns);
        EXPECT_EQ(ring.bufferFull(), c.fullAfter);
        EXPECT_EQ(ring.bufferFullOccurred(), c.fullAfter);
    }
}

struct SpanCase {
    std::uint64_t read;
    std::uint64_t write;
    bool full;
    bool hasData;
    std::uint64_t available;
    std::uint64_t percent;
};

TEST(ReceiverRing, SpansAndOccupancy)
{
    const SpanCase cases[] = {
        {0, 0, false, false, 0, 0},
        {0, 0, true, true, 1000, 100},
        {300, 300, true, true, 700, 100},
        {0, 4, false, true, 4, 0},     // 0.4 % rounds down
        {0, 5, false, true, 5, 1},     // 0.5 % rounds up
        {0, 995, false, true, 995, 100},
        {900, 50, false, true, 100, 15}, // wraps: 100 before the end, 50 after
        {999, 0, false, true, 1, 0},
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        RingProbe ring(SIZE, 0, log);
        ring.setOffsets(c.read, c.write, c.full);
        SCOPED_TRACE("read " + std::to_string(c.read) + " write " + std::to_string(c.write));
        EXPECT_EQ(ring.hasData(), c.hasData);
        EXPECT_EQ(ring.bytesAvailable(), c.available);
        EXPECT_EQ(ring.bufferFullPercentage(), c.percent);
        EXPECT_EQ(ring.data(), ring.buffer() + c.read);
    }
}

TEST(ReceiverRing, WrappedDataIsOfferedInTwoSpans)
{
    std::ostringstream log;
    RingProbe ring(SIZE, 0, log);
    ring.setOffsets(SIZE - 100, 50, false);
    ASSERT_EQ(ring.bytesAvailable(), 100u);
    ring.updateBytesConsumed(100);
    EXPECT_EQ(ring.readOffset(), 0u) << "consuming up to the end must wrap the read offset to 0";
    EXPECT_EQ(ring.bytesAvailable(), 50u);
    ring.updateBytesConsumed(50);
    EXPECT_FALSE(ring.hasData());
}

struct ConsumeCase {
    std::uint64_t read;
    std::uint64_t write;
    std::uint64_t consumed;
    bool fullAfter;
};

TEST(ReceiverRing, ConsumingClearsFullOnceTheMarginIsFree)
{
    const ConsumeCase cases[] = {
        {200, 200, 124, true},   // 124 free < margin
        {200, 200, 125, false},  // exactly the margin
        {200, 200, 800, false},  // up to the end: read offset 0
        {200, 500, 300, false},  // all the data up to the write offset: empty ring, whole size free
        {0, 0, 1000, false},     // whole full buffer consumed at once
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        RingProbe ring(SIZE, 0, log);
        ring.setOffsets(c.read, c.write, false);
        ASSERT_TRUE(ring.check(c.read)) << "a proposal at the read offset leaves nothing free";
        SCOPED_TRACE("read " + std::to_string(c.read) + " consumed " + std::to_string(c.consumed));
        ring.updateBytesConsumed(c.consumed);
        EXPECT_EQ(ring.bufferFull(), c.fullAfter);
        EXPECT_EQ(ring.readOffset(), (c.read + c.consumed) % SIZE);
        EXPECT_TRUE(ring.bufferFullOccurred()) << "only the front end clears the full-occurred flag";
    }
}

TEST(ReceiverRing, ConsumingNothingChangesNothing)
{
    std::ostringstream log;
    RingProbe ring(SIZE, 0, log);
    ring.setOffsets(300, 300, true);
    ring.updateBytesConsumed(0);
    EXPECT_TRUE(ring.bufferFull());
    EXPECT_EQ(ring.readOffset(), 300u);
}

TEST(ReceiverRing, ErrorTextsJoinBehindTheName)
{
    std::ostringstream log;
    RingProbe ring(SIZE, 0, log);
    EXPECT_FALSE(ring.hasError());
    EXPECT_EQ(ring.errorString(), "");
    ring.addToErrorString("A");
    ring.addToErrorString(std::string("B"));
    EXPECT_TRUE(ring.hasError());
    EXPECT_EQ(ring.errorString(), "VarekReceiver: A; B");
    ring.clearErrorString();
    EXPECT_FALSE(ring.hasError());
    EXPECT_EQ(ring.errorString(), "");
}

TEST(ReceiverRing, HeapBufferIsFilledAndReported)
{
    std::ostringstream log;
    RingProbe ring(4096, 7, log);
    EXPECT_FALSE(ring.hasError());
    EXPECT_EQ(ring.bufferSize(), 4096u);
    EXPECT_EQ(ring.margin(), 512u);
    EXPECT_EQ(ring.id(), 7);
    EXPECT_EQ(ring.physicalStart(), 0u);
    for (std::uint64_t i = 0; i < ring.bufferSize(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(ring.buffer()[i]), 0xFF) << "at offset " << i;
    }
    EXPECT_EQ(log.str(), "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n");
}

TEST(ReceiverRing, FailedHeapAllocationIsReportedNotThrown)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer ends the process on an impossible allocation";
#endif
    std::ostringstream log;
    RingProbe ring(1ULL << 50, 0, log);
    EXPECT_TRUE(ring.hasError());
    EXPECT_EQ(ring.errorString(), "VarekReceiver: std::bad_alloc; Failed to allocate requested buffer size (1073741824MB)");
    EXPECT_EQ(ring.bufferSize(), 0u);
    EXPECT_EQ(log.str(), "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n"
                         "VarekReceiver: Failed to allocate buffer from heap\n");
    ring.start();
    ring.stop();
    EXPECT_EQ(ring.bytesReceived(), 0u) << "a failed receiver's thread must not run";
}

TEST(ReceiverRing, SizeZeroSelectsOneGibibyte)
{
    std::ostringstream log;
    RingProbe ring(0, 0, log);
    EXPECT_EQ(ring.bufferSize(), 1073741824u);
    EXPECT_EQ(ring.margin(), 134217728u);
}

TEST(ReceiverRing, ProducingStopsAtTheMargin)
{
    std::ostringstream log;
    RingProbe ring(SIZE, 0, log);
    const std::string chunk(400, 'x');
    EXPECT_TRUE(ring.produce(chunk.data(), 400));
    EXPECT_TRUE(ring.produce(chunk.data(), 400));
    EXPECT_FALSE(ring.produce(chunk.data(), 100)) << "900 of 1000 bytes would leave less than 125 free";
    EXPECT_TRUE(ring.bufferFull());
    EXPECT_EQ(ring.bytesReceived(), 800u);
    EXPECT_EQ(ring.bufferFullPercentage(), 80u);
}

} // namespace
} // namespace varek::test
