/*
 * Checks the name a VarekScReceiver derives from its port, its counters when nothing arrives, and
 * the exact text it writes to the stream it is given. Inner scopes end the receiver before its log
 * is read, so output from the destructor would show.
 */
#include "receivers/VarekScReceiver.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace varek {
namespace {

TEST(ScReceiver, NameFollowsThePortAndNothingArrives)
{
    // Ports 2 and 5 both give STREAM, so that name is not tied to one port.
    const struct {
        int port;
        const char* name;
    } cases[] = {{0, "VarekScReceiver-BOT"},
                 {1, "VarekScReceiver-TOP"},
                 {2, "VarekScReceiver-STREAM"},
                 {5, "VarekScReceiver-STREAM"}};
    for (const auto& c : cases) {
        std::ostringstream log;
        {
            VarekScReceiver receiver("192.168.1.10", c.port, 65536, log);
            ASSERT_FALSE(receiver.hasError());
            EXPECT_EQ(receiver.id(), c.port);
            receiver.addToErrorString("x");
            EXPECT_EQ(receiver.errorString(), std::string(c.name) + ": x");
            receiver.start();
            receiver.stop();
            EXPECT_EQ(receiver.bytesReceived(), 0u);
            EXPECT_EQ(receiver.bufferWrapCount(), 0);
            EXPECT_FALSE(receiver.hasData());
        }
        EXPECT_EQ(log.str(), "VarekReceiver: No buffer allocation from /dev/cmem_rcc; now allocating on heap\n" +
                                 std::string(c.name) + " @ 192.168.1.10:" + std::to_string(c.port) + "\nSTOP\n");
    }
}

TEST(ScReceiver, EveryStopWritesStopAndTheDestructorNone)
{
    std::ostringstream log;
    {
        VarekScReceiver receiver("ctrl", 2, 65536, log);
        receiver.start();
        receiver.stop();
        receiver.stop();
        // Empties the log after both stops, leaving only what the destructor might add.
        log.str("");
    }
    EXPECT_EQ(log.str(), "");
    std::ostringstream twice;
    VarekScReceiver receiver("ctrl", 2, 65536, twice);
    receiver.stop();
    receiver.stop();
    // Compares the last ten characters, the length of two STOP lines; stop writes its line even
    // without a start.
    EXPECT_EQ(twice.str().substr(twice.str().size() - 10), "STOP\nSTOP\n");
}

}  // namespace
}  // namespace varek
