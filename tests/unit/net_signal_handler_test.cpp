#include "net/SignalHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace {

std::atomic<int> Received{0};

extern "C" void recordSignal(int number)
{
    Received.store(number, std::memory_order_relaxed);
}

class SignalHandlerTest : public testing::TestWithParam<int> {
protected:
    void SetUp() override { Received.store(0); }
    void TearDown() override
    {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
};

TEST_P(SignalHandlerTest, StopSignalRunsTheHandler)
{
    varek::installSignalHandler(recordSignal);
    ASSERT_EQ(std::raise(GetParam()), 0);
    EXPECT_EQ(Received.load(), GetParam());
}

// The programs look at their stop flag when a blocking receive returns EINTR; with SA_RESTART
// the kernel would restart the receive and a program idle on its socket would never stop.
TEST_P(SignalHandlerTest, BlockingCallsAreInterruptedNotRestarted)
{
    varek::installSignalHandler(recordSignal);
    struct sigaction current {};
    ASSERT_EQ(sigaction(GetParam(), nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, recordSignal);
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, SignalHandlerTest, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& item) {
                             return item.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

}  // namespace
