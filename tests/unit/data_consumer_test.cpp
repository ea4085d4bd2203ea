/*
 * Runs consumer threads against a small ring that the test fills itself, and checks how bytes are
 * counted and how their space is given back. The test thread feeds the ring, waits until the
 * consumer's counters reach the number of bytes fed, then stops the thread and looks at ring and
 * counters. A consumer with no receiver and the error text are covered without any data.
 */
#include "DataConsumer.h"
#include "DataDrain.h"
#include "FedReceiver.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace varek::test {
namespace {

// Records every release the consumer makes, as the space it gives back to the producer (written
// by the consumer thread, read after stop()).
class RecordingRing : public FedReceiver {
public:
    using FedReceiver::FedReceiver;
    std::vector<unsigned long> releases;

protected:
    void spaceReturned(std::uint64_t n) override { releases.push_back(n); }
};

// The base drain with the flushing flag and error text under test control.
class ProbeConsumer : public DataConsumer {
public:
    ProbeConsumer(VarekReceiver* receiver, std::ostream& log, bool flushing, std::string name = "",
                  std::string error = "")
        : DataConsumer(receiver, log)
    {
        // These members belong to the base class, so they are assigned in the body; this happens
        // before start(), so the thread finds them set.
        m_flushing = flushing;
        m_name = std::move(name);
        m_errorText = std::move(error);
    }
    int consumerType() override { return 0; }
};

TEST(DataConsumer, DrainsWrappedDataInTwoSpans)
{
    for (const bool flushing : {false, true}) {
        SCOPED_TRACE(flushing ? "flushing" : "handling");
        std::ostringstream log;
        RecordingRing ring(1000, 0, log);
        // Reading and writing begin at 900 of 1000, so the 150 bytes lie as 100 up to the end and
        // 50 from the start. The consumer releases them as 100 and then 50, which leaves the read
        // offset at 50.
        ring.skipTo(900);
        const std::string bytes(150, 'c');
        ASSERT_TRUE(ring.feed(bytes.data(), bytes.size()));
        ProbeConsumer consumer(&ring, log, flushing);
        consumer.start();
        // Summing both counters lets one condition serve both modes; the checks after stop() tell
        // which counter took the bytes.
        ASSERT_TRUE(waitFor([&] { return consumer.bytesHandled() + consumer.bytesFlushed() == 150; }));
        consumer.stop();
        EXPECT_EQ(ring.releases, (std::vector<unsigned long>{100, 50}));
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
