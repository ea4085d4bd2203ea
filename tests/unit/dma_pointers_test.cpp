// The DMA receiver's pointer arithmetic, case by case: new bytes between firmware pointers, the
// software pointer handed back in whole TLPs, and the decision that the card filled the whole ring
// between two looks, over sequences of register snapshots.

#include "receivers/DmaPointers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varek {
namespace {

constexpr std::uint64_t START = 0x40000000;
constexpr std::uint64_t SIZE = 1 << 20;
constexpr std::uint64_t END = START + SIZE;
constexpr DmaPointers RING{START, END};
constexpr std::uint64_t TLP_MASK = ~std::uint64_t{255};

constexpr std::uint64_t EVEN_DMA = FullRingWatch::EVEN_DMA;
constexpr std::uint64_t EVEN_PC = FullRingWatch::EVEN_PC;
// The software pointer a lap ahead of the card (room for a whole ring), or in the same lap.
constexpr std::uint64_t LAP_APART = EVEN_PC;
constexpr std::uint64_t SAME_LAP = EVEN_DMA | EVEN_PC;

TEST(DmaPointers, NewBytesBetweenFirmwarePointers)
{
    const struct {
        const char* name;
        std::uint64_t lastFw;
        std::uint64_t fw;
        std::uint64_t bytes;
    } cases[] = {
        {"moves", START + 0x1000, START + 0x3000, 0x2000},
        {"wraps", END - 4096, START + 8192, 12288},
        {"reaches the physical end", END - 0x2000, END, 0x2000},
        {"leaves the physical end", END, START + 0x100, 0x100},
        {"from the end to the start", END, START, 0},
        {"from the start to the end", START, END, 0},
        {"stands still", START + 0x5000, START + 0x5000, 0},
        {"one TLP short of a lap", START + 0x100, START, SIZE - 0x100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RING.newBytes(c.lastFw, c.fw), c.bytes) << c.name;
    }
}

TEST(DmaPointers, OnlyValuesWithinTheRingAreUsable)
{
    EXPECT_TRUE(RING.contains(START));
    EXPECT_TRUE(RING.contains(END)) << "the card may show the physical end";
    EXPECT_FALSE(RING.contains(START - 1));
    EXPECT_FALSE(RING.contains(END + 1));
    EXPECT_FALSE(RING.contains(~std::uint64_t{0})) << "a card that stopped answering";
    EXPECT_FALSE(RING.contains(0));
}

TEST(DmaPointers, SoftwarePointerGoesBackInWholeTlps)
{
    const struct {
        const char* name;
        std::uint64_t sw;
        std::vector<std::uint64_t> consumed;
        std::vector<std::uint64_t> handedBack;  // offsets of SW_POINTER after each hand-back
    } cases[] = {
        {"from the start", START, {1000, 1000, 1000}, {768, 1792, 2816}},
        {"whole TLPs", START, {256, 512}, {256, 768}},
        {"across the end", END - 1024, {1000, 24}, {SIZE - 256, 0}},
        {"up to the end", END - 512, {512}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t sw = c.sw;
        for (std::size_t i = 0; i < c.consumed.size(); ++i) {
            sw = RING.advance(sw, c.consumed[i]);
            EXPECT_LT(sw, END) << "the software pointer is kept below the end";
            EXPECT_EQ(DmaPointers::wholeTlps(sw, TLP_MASK) - START, c.handedBack[i]) << "after hand-back " << i;
        }
    }
}

// One step of a sequence: `times` equal looks at an idle card, of which the last gives `expected`
// and any before it Maybe; or a pass in which the pointer moved.
struct Step {
    bool moved;
    CardLook look;
    FullRing expected;
    int times;
};

constexpr int CONFIRM = FullRingWatch::CONFIRMING_LOOKS;

Step look(std::uint64_t fw, std::uint64_t flags, std::uint64_t sw, std::uint64_t fwAgain, FullRing expected,
          int times = 1)
{
    return {false, CardLook{fw, flags, sw, fwAgain, true}, expected, times};
}

Step busyLook(std::uint64_t fw, std::uint64_t flags, std::uint64_t sw)
{
    return {false, CardLook{fw, flags, sw, fw, false}, FullRing::No, 1};
}

Step moved()
{
    return {true, {}, FullRing::No, 1};
}

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Sequence& sequence, std::ostream* out)
{
    *out << sequence.name;
}

class FullRingSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(FullRingSequences, AreDecidedStepByStep)
{
    FullRingWatch watch(RING);
    const std::vector<Step>& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].moved) {
            watch.moved();
            continue;
        }
        for (int k = 1; k < steps[i].times; ++k) {
            ASSERT_EQ(watch.look(steps[i].look), FullRing::Maybe) << "step " << i << ", look " << k;
        }
        EXPECT_EQ(watch.look(steps[i].look), steps[i].expected) << "step " << i;
    }
}

constexpr std::uint64_t X = START + 0x4000;
constexpr std::uint64_t Y = START + 0x8000;
constexpr auto NO = FullRing::No;
constexpr auto MAYBE = FullRing::Maybe;
constexpr auto YES = FullRing::Yes;

INSTANTIATE_TEST_SUITE_P(
    DmaPointers, FullRingSequences,
    ::testing::Values(
        Sequence{"idleOnADrainedRing", {look(X, LAP_APART, X, X, NO), look(X, LAP_APART, X, X, NO)}},
        Sequence{"fullRingSeenLongEnough", {look(X, SAME_LAP, X, X, YES, CONFIRM), look(X, SAME_LAP, X, X, MAYBE)}},
        Sequence{"flagsOfTheOtherLapAlsoMeanFull", {look(X, 0, X, X, YES, CONFIRM)}},
        // The card idled at X and then burst across the ring's end between the reads of the
        // pointer and of the flags: the flags are those of the new lap, the pointer is not.
        Sequence{"burstAcrossTheEndDuringTheLook", {look(X, SAME_LAP, X, Y, NO), moved()}},
        // The card stored its flag before its pointer: looks are fooled until the pointer follows.
        Sequence{"flagAheadOfThePointer",
                 {look(X, SAME_LAP, X, X, MAYBE, CONFIRM - 1), moved(), look(Y, SAME_LAP, X, Y, NO)}},
        Sequence{"candidateForgottenAfterAPlainLook",
                 {look(X, SAME_LAP, X, X, MAYBE, CONFIRM - 1), look(X, LAP_APART, X, X, NO),
                  look(X, SAME_LAP, X, X, MAYBE, CONFIRM - 1)}},
        Sequence{
            "candidateForgottenWhenTheConsumerFallsBehind",
            {look(X, SAME_LAP, X, X, MAYBE, CONFIRM - 1), busyLook(X, SAME_LAP, X), look(X, SAME_LAP, X, X, MAYBE)}},
        // At the physical end the card's flag is still that of the lap it finished.
        Sequence{"lapEndingAtThePhysicalEnd", {look(END, LAP_APART, START, END, YES, CONFIRM)}},
        Sequence{"drainedAtThePhysicalEnd", {look(END, SAME_LAP, START, END, NO), look(END, SAME_LAP, START, END, NO)}},
        Sequence{"pointerShownAsEndThenStart",
                 {look(END, LAP_APART, START, START, MAYBE, CONFIRM - 1), look(START, SAME_LAP, START, START, YES)}},
        Sequence{"consumerStillBusy", {busyLook(X, SAME_LAP, X), busyLook(X, SAME_LAP, X)}},
        Sequence{"softwarePointerElsewhere", {look(X, SAME_LAP, Y, X, NO), look(X, SAME_LAP, Y, X, NO)}},
        Sequence{"softwarePointerOutsideTheRing",
                 {look(START, SAME_LAP, ~std::uint64_t{0}, START, NO), look(START, SAME_LAP, 0, START, NO)}}),
    [](const ::testing::TestParamInfo<Sequence>& item) { return std::string(item.param.name); });

}  // namespace
}  // namespace varek
