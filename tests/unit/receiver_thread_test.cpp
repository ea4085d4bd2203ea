#include "RingProbe.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <sstream>

namespace varek::test {
namespace {

void drain(RingProbe& ring)
{
    while (ring.hasData()) {
        ring.updateBytesConsumed(ring.bytesAvailable());
    }
}

TEST(ReceiverThread, SimulatedFillStopsForGoodAtTheFirstFull)
{
    std::ostringstream log;
    RingProbe ring(262144, 0, log);
    ring.start();
    ASSERT_TRUE(waitFor([&] { return ring.bufferFullOccurred(); })) << "the fourth step should fill the ring";
    EXPECT_EQ(ring.bytesReceived(), 196608u);
    EXPECT_EQ(ring.bufferWrapCount(), 1);
    EXPECT_TRUE(ring.bufferFull());
    EXPECT_EQ(ring.writeOffset(), 196608u) << "the step to offset 0 must be refused";

    drain(ring);
    EXPECT_FALSE(ring.bufferFull());
    // Every later pass still counts a wrap but publishes nothing.
    ASSERT_TRUE(waitFor([&] { return ring.bufferWrapCount() >= 3; }));
    ring.stop();
    EXPECT_EQ(ring.bytesReceived(), 196608u);
    EXPECT_FALSE(ring.hasData());
    EXPECT_EQ(log.str(), "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n"
                         "(VarekReceiver thread started)\n");
}

TEST(ReceiverThread, ByteLimitPublishesOneStepPastIt)
{
    std::ostringstream log;
    RingProbe ring(196608, 0, log);
    ring.setBytesToDaq(65536);
    ring.start();
    ASSERT_TRUE(waitFor([&] { return ring.bytesReceived() >= 131072; }));
    drain(ring);
    ASSERT_TRUE(waitFor([&] { return ring.bufferWrapCount() >= 2; }));
    ring.stop();
    EXPECT_EQ(ring.bytesReceived(), 131072u);
}

TEST(ReceiverThread, StartTwiceRunsOneThreadAndStopEndsIt)
{
    std::ostringstream log;
    RingProbe ring(262144, 0, log);
    ring.start();
    ASSERT_TRUE(waitFor([&] { return ring.bytesReceived() > 0; }));
    ring.start();
    ring.stop();
    ring.stop();
    const std::string text = log.str();
    EXPECT_EQ(text.find("(VarekReceiver thread started)"), text.rfind("(VarekReceiver thread started)"));
    EXPECT_NE(text.find("(VarekReceiver thread started)"), std::string::npos);
}

TEST(ReceiverThread, StoppedReceiverNeverRunsAgain)
{
    std::ostringstream log;
    RingProbe ring(262144, 0, log);
    ring.stop();
    ring.start();
    ring.stop();
    EXPECT_EQ(log.str().find("(VarekReceiver thread started)"), std::string::npos);
    EXPECT_EQ(ring.bytesReceived(), 0u);
}

} // namespace
} // namespace varek::test
