// The receivers' base around its ring: the memory it gets and reports, the error text, and the
// consumer side that hands the ring's spans out.

#include "tests/unit/FedReceiver.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace varek::test {
namespace {

// Logged when the card's memory device gives no buffer. Tests that compare the whole log expect
// this line, so they need a machine where that allocation fails.
constexpr const char* HEAP_LINE = "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n";

TEST(ReceiverRing, ErrorTextsJoinBehindTheName)
{
    std::ostringstream log;
    VarekReceiver receiver(4096, 0, log);
    EXPECT_FALSE(receiver.hasError());
    EXPECT_EQ(receiver.errorString(), "");
    // The first text puts the class name and a colon in front, later ones are joined by a
    // semicolon; clearing also drops the name.
    receiver.addToErrorString("A");
    receiver.addToErrorString(std::string("B"));
    EXPECT_TRUE(receiver.hasError());
    EXPECT_EQ(receiver.errorString(), "VarekReceiver: A; B");
    receiver.clearErrorString();
    EXPECT_FALSE(receiver.hasError());
    EXPECT_EQ(receiver.errorString(), "");
}

TEST(ReceiverRing, HeapBufferIsFilledAndReported)
{
    std::ostringstream log;
    VarekReceiver receiver(4096, 7, log);
    EXPECT_FALSE(receiver.hasError());
    EXPECT_EQ(receiver.bufferSize(), 4096u);
    EXPECT_EQ(receiver.id(), 7);
    EXPECT_EQ(receiver.bufferFullPercentage(), 0u);
    EXPECT_FALSE(receiver.hasData());
    EXPECT_EQ(receiver.bytesAvailable(), 0u);
    // The alignment of 2 MiB holds even for this ring of 4096 bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(receiver.data()) % (2 * 1024 * 1024), 0u)
        << "heap rings are aligned for huge pages";
    for (std::uint64_t i = 0; i < receiver.bufferSize(); ++i) {
        // Plain char may be signed, where 0xFF would read as -1; the cast makes the comparison the
        // same on every platform.
        ASSERT_EQ(static_cast<unsigned char>(receiver.data()[i]), 0xFF) << "at offset " << i;
    }
    EXPECT_EQ(log.str(), HEAP_LINE);
}

TEST(ReceiverRing, FailedHeapAllocationIsReportedNotThrown)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer ends the process on an impossible allocation";
#endif
    std::ostringstream log;
    // 2^50 bytes are more than the heap can give. The message divides by 2^20, hence 2^30 =
    // 1073741824 MB.
    VarekReceiver receiver(1ULL << 50, 0, log);
    EXPECT_TRUE(receiver.hasError());
    EXPECT_EQ(receiver.errorString(),
              "VarekReceiver: std::bad_alloc; Failed to allocate requested buffer size (1073741824MB)");
    EXPECT_EQ(receiver.bufferSize(), 0u);
    EXPECT_EQ(log.str(), std::string(HEAP_LINE) + "VarekReceiver: Failed to allocate buffer from heap\n");
    // Starting and stopping must stay harmless after the failure, as there is no memory for a
    // thread to write to.
    receiver.start();
    receiver.stop();
    EXPECT_EQ(receiver.bytesReceived(), 0u) << "a failed receiver's thread must not run";
    EXPECT_EQ(log.str().find("thread started"), std::string::npos);
}

TEST(ReceiverRing, SizeZeroSelectsOneGibibyte)
{
    std::ostringstream log;
    VarekReceiver receiver(0, 0, log);
    EXPECT_EQ(receiver.bufferSize(), 1073741824u);
}

TEST(ReceiverRing, ConsumerSideOffersTheRingInSpans)
{
    std::ostringstream log;
    FedReceiver receiver(1000, 0, log);
    // Places the next byte 100 short of the end, so that the 150 fed bytes split into 100 at
    // offsets 900 to 999 and 50 at 0 to 49.
    receiver.skipTo(900);
    const std::string bytes(150, 'w');
    ASSERT_TRUE(receiver.feed(bytes.data(), bytes.size()));
    EXPECT_TRUE(receiver.hasData());
    // The fill level counts both parts, 150 of 1000, while bytesAvailable() offers only the
    // contiguous 100 before the end.
    EXPECT_EQ(receiver.bufferFullPercentage(), 15u);
    ASSERT_EQ(receiver.bytesAvailable(), 100u);
    EXPECT_EQ(receiver.readOffset(), 900u);
    receiver.updateBytesConsumed(100);
    EXPECT_EQ(receiver.readOffset(), 0u) << "consuming up to the end wraps to the start";
    EXPECT_EQ(receiver.bytesAvailable(), 50u);
    EXPECT_EQ(std::string(receiver.data(), 50), bytes.substr(100));
    // Taking the second span empties the ring; a reader needs two rounds to get past a wrap.
    receiver.updateBytesConsumed(50);
    EXPECT_FALSE(receiver.hasData());
}

}  // namespace
}  // namespace varek::test
