// Faults injected into the emulated drivers' requests: the nth call, a
// call that times out, and calls that fail at random from the seed, set by
// the test interface or by the environment as a preloaded program gets them;
// and the count of what a program left handed out, which the emulator shows
// at its exit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"

namespace {

using varek::emu::EmuControl;
using varek::emu::EmuRequest;

// Injects faults into the requests of the emulated card node and checks the errno that plain open
// and ioctl calls then give. The fixture resets the emulator, sets a known timeout and seed and
// only then opens the descriptor; a test arms a fault and reads the outcome through call or calls.
// The parameterized suite reuses that fixture but names the faults in environment variables, which
// count from the reset that follows them. The exit test stands apart: its body runs in a child
// process, whose last output is matched.
constexpr unsigned long GET_TLP = 0x40047903;
constexpr unsigned long GETLOCK = 0x4004790A;
constexpr unsigned TIMEOUT_MS = 50;
constexpr int CALLS = 64;

// A card descriptor and the errno of each request on it, 0 for success.
class EmuFaultTest : public ::testing::Test {
public:
    void SetUp() override
    {
        EmuControl::resetForTest();
        varek::emu::EmuConfig config = EmuControl::configForTest();
        config.timeoutMilliseconds = TIMEOUT_MS;
        config.seed = 777;
        EmuControl::configureForTest(config);
        fd = open("/dev/tavlor", O_RDWR);
        ASSERT_GE(fd, 0);
    }
    // The descriptor is closed before the count of what is handed out is compared with an empty
    // one. The variables go before the reset, or their faults would carry over into the next test.
    void TearDown() override
    {
        close(fd);
        unsetenv("VORQI_EMU_FAIL");
        unsetenv("VORQI_EMU_TIMEOUT_MS");
        EmuControl::resetForTest();
        EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});
        if (HasFailure()) {
            std::cout << EmuControl::describeForTest() << std::endl;
        }
    }

    // Public, as is calls, because the environment cases use them from lambdas that are not
    // members of the fixture.
    int call(unsigned long request)
    {
        uint32_t word = 0;
        // errno is read only after a failure: a successful ioctl does not clear it, so it could
        // still hold an earlier call's error.
        return ioctl(fd, request, &word) == 0 ? 0 : errno;
    }

    std::vector<int> calls(unsigned long request, int count)
    {
        std::vector<int> errors;
        for (int i = 0; i < count; ++i) {
            errors.push_back(call(request));
        }
        return errors;
    }

    int fd = -1;
};

TEST_F(EmuFaultTest, OnlyTheNthCallFails)
{
    for (unsigned nth = 1; nth <= 3; ++nth) {
        // The count starts again with each arming: four GET_TLP calls were made in the round
        // before, yet nth = 2 must hit the second of the new four.
        EmuControl::failRequestForTest(EmuRequest::GetTlp, nth, EPERM);
        std::vector<int> expected(4, 0);
        // nth counts from 1, the vector from 0: nth = 2 gives {0, EPERM, 0, 0}.
        expected[nth - 1] = EPERM;
        EXPECT_EQ(calls(GET_TLP, 4), expected) << "call " << nth;
        EXPECT_EQ(call(GETLOCK), 0) << "another request is not touched";
    }
}

TEST_F(EmuFaultTest, TimedOutCallBlocksThenFails)
{
    EmuControl::timeOutRequestForTest(EmuRequest::GetTlp, 2);
    EXPECT_EQ(call(GET_TLP), 0);
    // Taken after the first call, so that only the call that times out is measured. The check is a
    // lower bound, since a busy machine may stretch the wait.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(call(GET_TLP), ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(TIMEOUT_MS)) << "it did not block";
    EXPECT_EQ(call(GET_TLP), 0) << "only the one call";
}

TEST_F(EmuFaultTest, RandomFailuresReplayFromTheSeed)
{
    EmuControl::failRandomlyForTest(EmuRequest::GetTlp, 30);
    const std::vector<int> first = calls(GET_TLP, CALLS);
    const int failures = static_cast<int>(std::count(first.begin(), first.end(), EIO));
    // At 30 percent about 19 of the 64 calls fail; only none and all are ruled out here. The sum
    // below then shows that no errno other than EIO turned up.
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, CALLS);
    EXPECT_EQ(failures + std::count(first.begin(), first.end(), 0), CALLS);

    varek::emu::EmuConfig config = EmuControl::configForTest();
    // Configuring again, even with equal settings, starts the random sequence over; the fault is
    // armed after it, as in the first run.
    EmuControl::configureForTest(config);
    EmuControl::failRandomlyForTest(EmuRequest::GetTlp, 30);
    EXPECT_EQ(calls(GET_TLP, CALLS), first) << "the same seed failed other calls";

    config.seed = 778;
    EmuControl::configureForTest(config);
    EmuControl::failRandomlyForTest(EmuRequest::GetTlp, 30);
    EXPECT_NE(calls(GET_TLP, CALLS), first) << "another seed failed the same calls";

    // The two ends leave nothing to chance, so they hold whatever the seed: 0 gives eight
    // successes, 100 gives eight EIO.
    for (const unsigned percent : {0u, 100u}) {
        EmuControl::failRandomlyForTest(EmuRequest::GetTlp, percent);
        EXPECT_EQ(calls(GET_TLP, 8), std::vector<int>(8, percent == 0 ? 0 : EIO)) << percent << "%";
    }
}

// The environment's faults, as a preloaded program gets them.
struct EnvironmentCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the suite.
    const char* name;
    // Entries separated by commas, each a request and what befalls it: a call number, a number
    // with timeout, or random with a percentage. A star stands for every request.
    const char* faults;
    std::function<void(EmuFaultTest&)> check;
};

class EmuFaultEnvironmentTest : public EmuFaultTest, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(EmuFaultEnvironmentTest, FailsWhatTheVariableNames)
{
    setenv("VORQI_EMU_FAIL", GetParam().faults, 1);
    setenv("VORQI_EMU_TIMEOUT_MS", "50", 1);
    // SetUp has already reset the emulator and opened the descriptor without these variables; this
    // second reset brings them into force, and the descriptor stays usable.
    EmuControl::resetForTest();
    GetParam().check(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Variable, EmuFaultEnvironmentTest,
    ::testing::Values(EnvironmentCase{"NthCall", "GETLOCK:2",
                                      [](EmuFaultTest& fixture) {
                                          EXPECT_EQ(fixture.calls(GETLOCK, 3), (std::vector<int>{0, EIO, 0}));
                                          EXPECT_EQ(fixture.call(GET_TLP), 0);
                                      }},
                      EnvironmentCase{"FirstCallWithoutNumber", "GET_TLP",
                                      [](EmuFaultTest& fixture) {
                                          EXPECT_EQ(fixture.calls(GET_TLP, 2), (std::vector<int>{EIO, 0}));
                                      }},
                      EnvironmentCase{"Timeout", "GET_TLP:1:timeout,GETLOCK:2",
                                      [](EmuFaultTest& fixture) {
                                          EXPECT_EQ(fixture.calls(GET_TLP, 2), (std::vector<int>{ETIMEDOUT, 0}));
                                          // Calls are counted per request: the two GET_TLP calls
                                          // before do not use up GETLOCK's count, so its second
                                          // call is the one that fails.
                                          EXPECT_EQ(fixture.calls(GETLOCK, 2), (std::vector<int>{0, EIO}));
                                      }},
                      EnvironmentCase{"EveryRequestAtRandom", "*:random:100",
                                      [](EmuFaultTest& fixture) {
                                          EXPECT_EQ(fixture.call(GET_TLP), EIO);
                                          EXPECT_EQ(fixture.call(GETLOCK), EIO);
                                          EXPECT_LT(open("/dev/tavlor", O_RDWR), 0)
                                              << "opening the node is a request too";
                                      }}),
    [](const auto& item) { return std::string(item.param.name); });

// A preloaded program cannot be asked; the emulator tells at exit what it
// left behind, so that a test running it can check nothing leaked.
TEST(EmuExitLog, ShowsWhatWasLeftHandedOut)
{
    // The child starts the test program anew and runs this test up to the exit statement, instead
    // of going on from a bare fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [](bool close_it) {
        EmuControl::resetForTest();
        varek::emu::EmuConfig config = EmuControl::configForTest();
        config.log = true;
        EmuControl::configureForTest(config);
        const int fd = open("/dev/tavlor", O_RDWR);
        if (close_it) {
            close(fd);
        }
        // std::exit runs the exit handlers and static destructors; _exit would skip them, and with
        // them anything the emulator prints at that point.
        std::exit(0);
    };
    EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0),
                "left handed out: descriptors=1 segments=0 mappings=0 locks=0 engines=0");
    EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0),
                "left handed out: descriptors=0 segments=0 mappings=0 locks=0 engines=0");
}

}  // namespace
