// The DMA receiver against the emulated card and contiguous-memory driver linked into the test:
// the card's counter pattern through the ring, the hold-back, stopping a thread that waits for an
// interrupt, and the set-up failures.

#include "receivers/VarekDmaReceiver.h"

#include "tests/unit/CardStream.h"
#include "emu/EmuControl.h"
#include "tests/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

namespace varek {
namespace {

using varek::emu::EmuControl;
using varek::emu::EmuRequest;
using test::waitFor;

constexpr std::uint64_t RING = 1 << 20;
// Slow enough that the card never laps the ring between two looks of the receiver.
constexpr std::uint64_t RATE = 20000000;
constexpr std::uint64_t SW_POINTER = 0x18;
constexpr std::uint64_t FW_POINTER = 0x200;

class DmaCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        EmuControl::resetForTest();
        config = EmuControl::configForTest();
    }
    void TearDown() override
    {
        EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{}) << "the drivers still hold something";
        EmuControl::resetForTest();
    }
    void apply() { EmuControl::configureForTest(config); }

    // Drains the ring as a consumer would, in pieces of `piece` bytes, checking that the bytes
    // continue the card's counter pattern; returns the bytes consumed once `total` have arrived.
    static std::uint64_t drain(VarekDmaReceiver& receiver, std::uint64_t total, std::uint64_t piece)
    {
        std::uint64_t consumed = 0;
        const bool arrived = waitFor([&] {
            while (receiver.hasData()) {
                const std::uint64_t n = std::min(receiver.bytesAvailable(), piece);
                const auto* bytes = reinterpret_cast<const unsigned char*>(receiver.data());
                const std::uint64_t intact = test::streamPrefix(bytes, n, consumed);
                if (intact != n) {
                    ADD_FAILURE() << "byte " << consumed + intact << " is " << int(bytes[intact]) << ", expected "
                                  << int(test::cardStreamByte(consumed + intact));
                    return true;
                }
                receiver.updateBytesConsumed(n);
                consumed += n;
            }
            return consumed >= total;
        });
        EXPECT_TRUE(arrived) << "consumed " << consumed << " of " << total;
        return consumed;
    }

    varek::emu::EmuConfig config;
    std::ostringstream log;
};

class DmaCardModes : public DmaCard, public ::testing::WithParamInterface<bool> {};

TEST_P(DmaCardModes, CarriesTheCardsPatternThroughSeveralLaps)
{
    config.dmaRate = RATE;
    apply();
    // A ring that takes the card 200 ms to fill: the test's consumer may be slow to wake up.
    const std::uint64_t ring = 4 * RING;
    VarekDmaReceiver receiver(0, ring, log, 0, true);
    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
    EXPECT_NE(log.str().find("VarekDmaReceiver0 @ Dev#0:DMA#0\n"), std::string::npos) << log.str();
    receiver.start();
    receiver.setUseInterrupt(GetParam());
    // Pieces of 100000 bytes leave the software pointer between TLPs most of the time; each
    // hand-back is a trapped register store in the emulator, slow under the thread sanitizer.
    drain(receiver, 3 * ring, 100000);
    receiver.stop();
    EXPECT_GE(receiver.bufferWrapCount(), 3);
    EXPECT_FALSE(receiver.bufferFullOccurred());
}

INSTANTIATE_TEST_SUITE_P(DmaCard, DmaCardModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& item) {
                             return std::string(item.param ? "interrupts" : "polling");
                         });

class DmaCardRates : public DmaCard, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(DmaCardRates, FullRingHoldsTheCardAtTheFrozenSoftwarePointer)
{
    // At full speed the card may well fill the whole ring before the receiver first looks.
    config.dmaRate = GetParam();
    apply();
    VarekDmaReceiver receiver(0, RING, log, 0, true);
    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
    receiver.start();
    receiver.setUseInterrupt(false);
    ASSERT_TRUE(waitFor([&] { return receiver.bufferFull(); })) << "received " << receiver.bytesReceived();
    const std::uint64_t start = EmuControl::peekForTest(0, 0, SW_POINTER);
    // Without a consumer the card may fill the ring once and no more.
    ASSERT_TRUE(waitFor([&] { return EmuControl::peekForTest(0, 0, FW_POINTER) == start; }));
    ASSERT_TRUE(waitFor([&] { return receiver.bytesReceived() == RING; }));
    EXPECT_EQ(drain(receiver, RING, RING), RING);
    EXPECT_EQ(EmuControl::peekForTest(0, 0, SW_POINTER), start) << "space was handed back after the ring filled";
    receiver.stop();
    EXPECT_EQ(receiver.bytesReceived(), RING);
    EXPECT_EQ(receiver.bufferWrapCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(DmaCard, DmaCardRates, ::testing::Values(RATE, 0),
                         [](const ::testing::TestParamInfo<std::uint64_t>& item) {
                             return std::string(item.param == 0 ? "fullSpeed" : "paced");
                         });

TEST_F(DmaCard, StopReleasesAThreadWaitingForTheInterrupt)
{
    config.dmaBytes = 4096;
    apply();
    VarekDmaReceiver receiver(0, RING, log, 0, true);
    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
    receiver.start();
    receiver.setUseInterrupt(true);
    drain(receiver, 4096, 4096);
    const auto waits = [] {
        const auto requests = EmuControl::requestsForTest();
        return std::count_if(requests.begin(), requests.end(),
                             [](const varek::emu::EmuRequestRecord& r) { return r.request == EmuRequest::WaitIrq; });
    };
    // The card has nothing more to send: the thread comes to wait in the driver.
    ASSERT_TRUE(waitFor([&] { return waits() > 0; }));
    auto stopped = std::async(std::launch::async, [&] { receiver.stop(); });
    if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::cerr << "stop() has not returned within 10 s" << std::endl;
        std::abort();
    }
    EXPECT_EQ(receiver.bytesReceived(), 4096U);
}

TEST_F(DmaCard, FailedInterruptWaitEndsTheThreadWithAMessage)
{
    config.dmaBytes = 4096;
    apply();
    std::ostringstream threadLog;
    VarekDmaReceiver receiver(0, RING, threadLog, 0, true);
    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
    EmuControl::failRequestForTest(EmuRequest::WaitIrq, 1);
    receiver.start();
    receiver.setUseInterrupt(true);
    ASSERT_TRUE(waitFor([] {
        const auto requests = EmuControl::requestsForTest();
        return std::any_of(requests.begin(), requests.end(), [](const varek::emu::EmuRequestRecord& r) {
            return r.request == EmuRequest::WaitIrq && r.result < 0;
        });
    }));
    receiver.stop();
    EXPECT_NE(threadLog.str().find("### VarekDmaReceiver0: Error from ioctl(WAIT_IRQ)\n"), std::string::npos)
        << threadLog.str();
    const Status failure = receiver.streamStatus();
    EXPECT_EQ(failure.code(), StatusCode::unavailable);
    EXPECT_EQ(failure.message(), "VarekDmaReceiver0: Error from ioctl(WAIT_IRQ)");
}

struct OpenFailure {
    const char* name;
    int devices;
    bool cmem;
    std::string error;
};

class DmaCardOpen : public DmaCard, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(DmaCardOpen, FailureIsReportedAndNothingIsKept)
{
    const OpenFailure& c = GetParam();
    config.devices = c.devices;
    config.cmemPresent = c.cmem;
    apply();
    {
        VarekDmaReceiver receiver(0, RING, log, 0, true);
        EXPECT_EQ(receiver.errorString(), c.error);
        EXPECT_EQ(log.str().find("@ Dev#"), std::string::npos) << log.str();
    }
}

INSTANTIATE_TEST_SUITE_P(
    DmaCard, DmaCardOpen,
    ::testing::Values(OpenFailure{"heapBuffer", 1, false, "VarekDmaReceiver0: cmem_rcc memory required for PCIe DMA!"},
                      OpenFailure{"noDeviceNode", 0, true,
                                  "VarekDmaReceiver0: Tavlor open: Failed to open /dev/tavlor"}),
    [](const ::testing::TestParamInfo<OpenFailure>& item) { return std::string(item.param.name); });

TEST_F(DmaCard, DescriptorOutsideTheCardIsRefusedWithoutOpeningIt)
{
    apply();
    for (const int descriptor : {-1, 8}) {
        VarekDmaReceiver receiver(0, RING, log, descriptor, true);
        EXPECT_EQ(receiver.errorString(),
                  "VarekDmaReceiver0: DMA descriptor number out of range (0..7): " + std::to_string(descriptor));
        EXPECT_EQ(EmuControl::handedOutForTest().cardDescriptors, 0);
    }
}

TEST_F(DmaCard, DescriptorHeldByAnotherReceiverIsRefused)
{
    apply();
    VarekDmaReceiver holder(0, RING, log, 0, true);
    ASSERT_FALSE(holder.hasError()) << holder.errorString();
    VarekDmaReceiver second(0, RING, log, 0, true);
    EXPECT_EQ(second.errorString(), "VarekDmaReceiver0: Tavlor open: Some requested resources locked: 0x10001 (DMA0)");
    VarekDmaReceiver otherDescriptor(0, RING, log, 1, true);
    EXPECT_FALSE(otherDescriptor.hasError()) << otherDescriptor.errorString();
}

}  // namespace
}  // namespace varek
