// The base receiver's simulated source on its own thread: 64 KiB every 400 ms, the first full
// ending the stream for good, the byte limit, and starting and stopping the thread.

#include "tests/unit/FedReceiver.h"
#include "tests/WaitFor.h"

#include <gtest/gtest.h>

#include <sstream>

namespace varek::test {
namespace {

void drain(VarekReceiver& receiver)
{
    while (receiver.hasData()) {
        receiver.updateBytesConsumed(receiver.bytesAvailable());
    }
}

TEST(ReceiverThread, SimulatedFillStopsForGoodAtTheFirstFull)
{
    std::ostringstream log;
    FedReceiver receiver(262144, 0, log);
    receiver.start();
    ASSERT_TRUE(waitFor([&] { return receiver.bufferFullOccurred(); })) << "the fourth step should fill the ring";
    EXPECT_EQ(receiver.bytesReceived(), 196608u);
    EXPECT_EQ(receiver.bufferWrapCount(), 1);
    EXPECT_TRUE(receiver.bufferFull());
    EXPECT_EQ(receiver.bytesAvailable(), 196608u) << "the step to offset 0 must be refused";
    EXPECT_EQ(receiver.bufferFullPercentage(), 75u);
    receiver.resetBufferFullOccurred();
    EXPECT_FALSE(receiver.bufferFullOccurred());

    drain(receiver);
    EXPECT_FALSE(receiver.bufferFull());
    EXPECT_EQ(receiver.readOffset(), 196608u);
    // Every later pass still counts a wrap but publishes nothing.
    ASSERT_TRUE(waitFor([&] { return receiver.bufferWrapCount() >= 3; }));
    receiver.stop();
    EXPECT_EQ(receiver.bytesReceived(), 196608u);
    EXPECT_FALSE(receiver.hasData());
    EXPECT_EQ(log.str(), "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n"
                         "(VarekReceiver thread started)\n");
}

TEST(ReceiverThread, ByteLimitPublishesOneStepPastIt)
{
    std::ostringstream log;
    VarekReceiver receiver(262144, 0, log);
    receiver.setBytesToDaq(131072);
    receiver.start();
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() >= 196608; }));
    drain(receiver);
    // Each later pass reaches the end of the ring without publishing: a wrap, no bytes.
    ASSERT_TRUE(waitFor([&] { return receiver.bufferWrapCount() >= 2; }));
    receiver.stop();
    EXPECT_EQ(receiver.bytesReceived(), 196608u);
    EXPECT_FALSE(receiver.hasData());
    EXPECT_FALSE(receiver.bufferFullOccurred());
}

TEST(ReceiverThread, StartTwiceRunsOneThreadAndStopEndsIt)
{
    std::ostringstream log;
    VarekReceiver receiver(262144, 0, log);
    receiver.start();
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() > 0; }));
    receiver.start();
    receiver.stop();
    receiver.stop();
    const std::string text = log.str();
    EXPECT_NE(text.find("(VarekReceiver thread started)"), std::string::npos);
    EXPECT_EQ(text.find("(VarekReceiver thread started)"), text.rfind("(VarekReceiver thread started)"));
}

TEST(ReceiverThread, StoppedReceiverNeverRunsAgain)
{
    std::ostringstream log;
    VarekReceiver receiver(262144, 0, log);
    receiver.stop();
    receiver.start();
    receiver.stop();
    EXPECT_EQ(log.str().find("(VarekReceiver thread started)"), std::string::npos);
    EXPECT_EQ(receiver.bytesReceived(), 0u);
}

}  // namespace
}  // namespace varek::test
