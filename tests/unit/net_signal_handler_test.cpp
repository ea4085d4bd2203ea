#include "net/SignalHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <utility>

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

// vorqi looks at its stop flag when a blocking receive returns EINTR; with SA_RESTART the kernel
// would restart the receive and a program idle on its socket would never stop. vorqid looks at its
// flag by itself and keeps the calls of its libraries' threads going.
TEST_P(SignalHandlerTest, BlockingCallsAreRestartedOnlyWhenAsked)
{
    for (const auto& [calls, restart] :
         {std::pair{varek::BlockingCalls::interrupted, 0}, std::pair{varek::BlockingCalls::restarted, SA_RESTART}}) {
        varek::installSignalHandler(recordSignal, calls);
        struct sigaction current {};
        ASSERT_EQ(sigaction(GetParam(), nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, recordSignal);
        EXPECT_EQ(current.sa_flags & SA_RESTART, restart);
    }
}

TEST_P(SignalHandlerTest, TheStopHandlerRecordsTheRequest)
{
    varek::installStopHandler(varek::BlockingCalls::restarted);
    ASSERT_EQ(std::raise(GetParam()), 0);
    EXPECT_TRUE(varek::stopRequested());
}

TEST(SignalHandler, IgnoredSignalsLeaveTheProgramRunning)
{
    varek::ignoreSignals({SIGPIPE, SIGXFSZ});
    for (const int number : {SIGPIPE, SIGXFSZ}) {
        struct sigaction current {};
        ASSERT_EQ(sigaction(number, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_IGN) << number;
        ASSERT_EQ(std::raise(number), 0);
        std::signal(number, SIG_DFL);
    }
}

INSTANTIATE_TEST_SUITE_P(StopSignals, SignalHandlerTest, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& item) {
                             return item.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

}  // namespace
