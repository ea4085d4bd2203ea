#include "VarekDmaReceiver.h"

#include "WaitFor.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace varek {
namespace {

using test::waitFor;

constexpr std::uint64_t PHYS = 0x40000000;
constexpr std::uint64_t SIZE = 1 << 20;
constexpr std::uint64_t TLP = 256;
constexpr std::uint64_t EVEN_DMA = 1 << 1;
constexpr std::uint64_t EVEN_PC = 1 << 2;

// A receiver on a heap ring whose card is played by the test: its descriptor registers are words
// of the probe, and it pretends that the ring lies at the physical address PHYS.
class DmaProbe : public VarekDmaReceiver {
public:
    explicit DmaProbe(std::ostream& log) : VarekDmaReceiver(0, SIZE, log, 0, true)
    {
        clearErrorString();
        running_ = true;
        physStart_ = PHYS;
        physEnd_ = PHYS + size_;
        tlpMask_ = ~(TLP - 1);
        descriptorRegs_ = regs_.data();
        fwPointerReg_ = regs_.data() + FW_WORD;
        place(0);
    }
    ~DmaProbe() override { stop(); }

    // Card and ring both at offset (the card's pointers may stand at the physical end), the card
    // a lap ahead of the software pointer in its address-cycle flags: free to fill the ring once.
    void place(std::uint64_t offset)
    {
        setFlags(EVEN_PC);
        lastFwPointer_ = PHYS + offset;
        swPointer_ = PHYS + offset;
        writeOffset_ = offset % size_;
        readOffset_ = offset % size_;
        setFw(PHYS + offset);
        __atomic_store_n(&regs_[SW_WORD], PHYS + offset, __ATOMIC_RELEASE);
    }
    void setFw(std::uint64_t value) { __atomic_store_n(&regs_[FW_WORD], value, __ATOMIC_RELEASE); }
    void setFlags(std::uint64_t value) { __atomic_store_n(&regs_[FW_WORD + 1], value, __ATOMIC_RELEASE); }
    std::uint64_t swRegister() { return __atomic_load_n(&regs_[SW_WORD], __ATOMIC_ACQUIRE); }
    std::uint64_t writeOffset() const { return writeOffset_; }

private:
    static constexpr std::size_t SW_WORD = 3;
    static constexpr std::size_t FW_WORD = 0x200 / 8;
    std::array<std::uint64_t, FW_WORD + 2> regs_{};
};

TEST(DmaReceiver, HeapBufferIsRefusedWithoutOpeningACard)
{
    std::ostringstream log;
    VarekDmaReceiver receiver(0, SIZE, log, 0, true);
    EXPECT_TRUE(receiver.hasError());
    EXPECT_EQ(receiver.errorString(), "VarekDmaReceiver0: cmem_rcc memory required for PCIe DMA!");
    EXPECT_EQ(receiver.id(), 0);
    EXPECT_EQ(log.str().find("@ Dev#"), std::string::npos) << log.str();
}

struct FwCase {
    const char* name;
    std::uint64_t from;   // offset of the previous firmware pointer (and of the ring's offsets)
    std::uint64_t to;     // offset of the new firmware pointer; SIZE is the physical end
    std::uint64_t bytes;  // expected bytes published
    std::uint64_t writeOffset;
    int wraps;
};

class FirmwarePointer : public ::testing::TestWithParam<FwCase> {};

TEST_P(FirmwarePointer, BecomesTheWriteOffset)
{
    const FwCase& c = GetParam();
    std::ostringstream log;
    DmaProbe probe(log);
    probe.place(c.from);
    probe.start();
    probe.setFw(PHYS + c.to);
    ASSERT_TRUE(waitFor([&] { return probe.bytesReceived() >= c.bytes; }))
        << "received " << probe.bytesReceived() << " of " << c.bytes;
    probe.stop();
    EXPECT_EQ(probe.bytesReceived(), c.bytes);
    EXPECT_EQ(probe.writeOffset(), c.writeOffset);
    EXPECT_EQ(probe.bufferWrapCount(), c.wraps);
    EXPECT_FALSE(probe.bufferFull());
}

INSTANTIATE_TEST_SUITE_P(
    DmaReceiver, FirmwarePointer,
    ::testing::Values(FwCase{"moves", 0x1000, 0x3000, 0x2000, 0x3000, 0},
                      FwCase{"wraps", SIZE - 4096, 8192, 12288, 8192, 1},
                      FwCase{"reachesPhysicalEnd", SIZE - 0x2000, SIZE, 0x2000, 0, 1},
                      FwCase{"leavesPhysicalEnd", SIZE, 0x100, 0x100, 0x100, 0}),
    [](const ::testing::TestParamInfo<FwCase>& info) { return std::string(info.param.name); });

TEST(DmaReceiver, FirmwarePointerOutsideTheBufferIsNeverUsed)
{
    std::ostringstream log;
    DmaProbe probe(log);
    probe.setFw(~std::uint64_t{0});
    probe.start();
    EXPECT_FALSE(waitFor([&] { return probe.bytesReceived() != 0; }, std::chrono::milliseconds(20)));
    probe.setFw(PHYS + 0x800);
    ASSERT_TRUE(waitFor([&] { return probe.bytesReceived() == 0x800; }));
    probe.setFw(PHYS - TLP);
    // A card answering garbage must not keep stop() waiting.
    probe.stop();
    EXPECT_EQ(probe.bytesReceived(), 0x800U);
    EXPECT_EQ(probe.writeOffset(), 0x800U);
}

struct TlpCase {
    const char* name;
    std::uint64_t from;
    std::vector<std::uint64_t> updates;
    std::vector<std::uint64_t> swOffsets; // SW_POINTER - PHYS after each update
};

class SoftwarePointer : public ::testing::TestWithParam<TlpCase> {};

TEST_P(SoftwarePointer, IsHandedBackInWholeTlps)
{
    const TlpCase& c = GetParam();
    std::ostringstream log;
    DmaProbe probe(log);
    probe.place(c.from);
    for (std::size_t i = 0; i < c.updates.size(); ++i) {
        probe.updateBytesConsumed(c.updates[i]);
        EXPECT_EQ(probe.swRegister() - PHYS, c.swOffsets[i]) << "after update " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    DmaReceiver, SoftwarePointer,
    ::testing::Values(TlpCase{"fromStart", 0, {1000, 1000, 1000}, {768, 1792, 2816}},
                      TlpCase{"wholeTlps", 0, {256, 512}, {256, 768}},
                      TlpCase{"acrossTheEnd", SIZE - 1024, {1000, 24}, {SIZE - 256, 0}}),
    [](const ::testing::TestParamInfo<TlpCase>& info) { return std::string(info.param.name); });

TEST(DmaReceiver, CardThatFilledTheRingBetweenTwoLooksIsNoticed)
{
    std::ostringstream log;
    DmaProbe probe(log);
    probe.place(0x4000);
    probe.start();
    // Back at the same place, but with both flags flipped by the card's lap: the ring is full.
    probe.setFlags(EVEN_DMA | EVEN_PC);
    ASSERT_TRUE(waitFor([&] { return probe.bytesReceived() == SIZE; })) << "received " << probe.bytesReceived();
    EXPECT_TRUE(probe.bufferFull());
    EXPECT_EQ(probe.writeOffset(), 0x4000U);
    EXPECT_EQ(probe.bufferWrapCount(), 1);
    EXPECT_EQ(probe.bytesAvailable(), SIZE - 0x4000);
}

TEST(DmaReceiver, CardHeldAtTheFrozenPointerIsNotTakenForAnotherFullRing)
{
    std::ostringstream log;
    DmaProbe probe(log);
    probe.start();
    probe.setFw(PHYS + SIZE - 65536);
    ASSERT_TRUE(waitFor([&] { return probe.bufferFull(); }));
    // The card uses the rest of the space it was given, up to the pointer that no longer moves.
    probe.setFw(PHYS);
    probe.setFlags(EVEN_DMA | EVEN_PC);
    ASSERT_TRUE(waitFor([&] { return probe.bytesReceived() == SIZE; }));
    probe.updateBytesConsumed(SIZE);
    EXPECT_FALSE(waitFor([&] { return probe.bytesReceived() != SIZE; }, std::chrono::milliseconds(20)))
        << "a ring that was never handed back was published again";
}

TEST(DmaReceiver, FullBufferHoldsTheCardBackButPublishesWhatItWrote)
{
    std::ostringstream log;
    DmaProbe probe(log);
    probe.start();
    // Leaves 64 KiB free, less than the eighth of the ring that must stay free.
    probe.setFw(PHYS + SIZE - 65536);
    ASSERT_TRUE(waitFor([&] { return probe.bytesReceived() == SIZE - 65536; }));
    EXPECT_EQ(probe.writeOffset(), SIZE - 65536);
    EXPECT_TRUE(probe.bufferFull());
    EXPECT_TRUE(probe.bufferFullOccurred());
    probe.updateBytesConsumed(SIZE - 65536);
    EXPECT_FALSE(probe.bufferFull());
    EXPECT_EQ(probe.swRegister(), PHYS) << "space was handed back after the buffer became full";
}

TEST(DmaReceiver, ByteLimitHoldsTheCardBackAfterThePassThatReachesIt)
{
    std::ostringstream log;
    DmaProbe probe(log);
    probe.setBytesToDaq(0x1000);
    probe.start();
    probe.setFw(PHYS + 0x1000);
    ASSERT_TRUE(waitFor([&] { return probe.bytesReceived() == 0x1000; }));
    probe.updateBytesConsumed(0x1000);
    EXPECT_EQ(probe.swRegister(), PHYS + 0x1000);
    // Already written by the card when the limit was reached: still published and counted.
    probe.setFw(PHYS + 0x3000);
    ASSERT_TRUE(waitFor([&] { return probe.bytesReceived() == 0x3000; }));
    probe.updateBytesConsumed(0x2000);
    EXPECT_EQ(probe.swRegister(), PHYS + 0x1000);
}

} // namespace
} // namespace varek
