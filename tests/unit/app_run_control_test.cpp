// The run control against the emulated card linked into the test: a driver request that fails
// while a stream is started, switched or stopped ends the run with status 1, and the teardown
// still stops the descriptor and gives back everything the drivers handed out.

#include "app/RunControl.h"

#include "emu/EmuControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>

namespace varek::app {
namespace {

using varek::emu::EmuControl;
using varek::emu::EmuRequest;

// The card's descriptor enable bits, one per descriptor.
constexpr std::uint64_t DMA_DESC_ENABLE = 0x400;
constexpr unsigned BAR0 = 0;
constexpr std::uint64_t RATE = 50000000;

struct CardErrorCase {
    const char* name;
    EmuRequest request;
    bool useInterrupts;
    // The step that fails comes after the set-up, at the stop of the run.
    bool atStop;
};

void PrintTo(const CardErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunControlCardError : public ::testing::TestWithParam<CardErrorCase> {
protected:
    void SetUp() override { EmuControl::resetForTest(); }
    void TearDown() override { EmuControl::resetForTest(); }
};

TEST_P(RunControlCardError, EndsTheRunWithStatusOneAndStopsTheDescriptor)
{
    const CardErrorCase& c = GetParam();
    varek::emu::EmuConfig config = EmuControl::configForTest();
    config.dmaRate = RATE;
    EmuControl::configureForTest(config);
    EmuControl::failRequestForTest(c.request, 1);

    Settings settings;
    settings.kind = SourceKind::PcieDma;
    settings.sourceNumbers = {0};
    settings.bufferSize = 16 * MEBIBYTES;
    settings.useInterrupts = c.useInterrupts;
    settings.duration = 1;
    std::ostringstream out;
    std::atomic<bool> running{true};
    const std::atomic<bool> interrupted{false};
    {
        RunControl run(settings, out, running, interrupted);
        EXPECT_EQ(run.execute(), 1) << out.str();
    }
    const std::string text = out.str();
    const std::string line = std::string("### Error from ioctl(") + EmuControl::requestName(c.request) + ")\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find("Started VAREK receiver 0") != std::string::npos, c.atStop) << text;
    EXPECT_EQ(text.find("-> Totals #0: ") != std::string::npos, c.atStop) << text;
    EXPECT_EQ(EmuControl::peekForTest(0, BAR0, DMA_DESC_ENABLE) & 1u, 0u) << "the descriptor still runs";
    EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{}) << "the drivers still hold something";
    EXPECT_EQ(EmuControl::dmaFaultsForTest(), 0u) << "the card wrote to memory that was given back";
}

INSTANTIATE_TEST_SUITE_P(Requests, RunControlCardError,
                         ::testing::Values(CardErrorCase{"UnmaskAtStart", EmuRequest::UnmaskIrq, true, false},
                                           CardErrorCase{"MaskWhenPolling", EmuRequest::MaskIrq, false, false},
                                           CardErrorCase{"CancelWhenPolling", EmuRequest::CancelIrqWait, false, false},
                                           CardErrorCase{"MaskAtStop", EmuRequest::MaskIrq, true, true},
                                           CardErrorCase{"CancelAtStop", EmuRequest::CancelIrqWait, true, true}),
                         [](const ::testing::TestParamInfo<CardErrorCase>& item) {
                             return std::string(item.param.name);
                         });

}  // namespace
}  // namespace varek::app
