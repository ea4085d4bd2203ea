// DMA descriptor programming, pointers, resets, interrupts and the back door
// of TavlorCard against the emulated card, checked in its registers and in
// the log of the program's register stores and driver requests.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"
#include "emu/EmuRegisters.h"
#include "card/MonitoringData.h"
#include "card/TavlorCard.h"
#include "tests/unit/expect_card_error.h"

namespace {

using varek::emu::EMU_BAR0;
using varek::emu::EMU_BAR1;
using varek::emu::EmuControl;
using varek::emu::EmuRequest;

// CONTROL and SW_POINTER are offsets within a descriptor's 0x20 bytes, so descriptor 2 has its
// control word at 0x40 + 0x10. STATUS_FLAGS is descriptor 0's word in a second block with a step
// of 0x10, which puts descriptor 4's flags at 0x248. INT_TAB_ENABLE is looked up in BAR1, the
// others in BAR0.
constexpr uint64_t CONTROL = 0x10;
constexpr uint64_t SW_POINTER = 0x18;
constexpr uint64_t STATUS_FLAGS = 0x208;
constexpr uint64_t DMA_DESC_ENABLE = 0x400;
constexpr uint64_t INT_TAB_ENABLE = 0x100;
// An area no emulated memory backs: the tests here look at registers only,
// and the engine is paced so slowly that it never touches the area.
constexpr unsigned long AREA = 0x40000000;

using varek::test::expect_error;

// Sums the user time of the whole process, all threads included; time spent sleeping or in the
// kernel does not count. Only the difference between two calls means anything to a test.
double user_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// Gives each test a freshly reset emulator and its own open card 0. Tests act through `card` and
// then look behind its back with the static helpers, which read the emulator's registers and logs
// directly.
class CardDmaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EmuControl::resetForTest();
        varek::emu::EmuConfig config = EmuControl::configForTest();
        config.dmaRate = 1;
        // The pace has to be set before the card opens and a test starts a descriptor, since AREA
        // has no memory behind it for a faster engine to move data to or from.
        EmuControl::configureForTest(config);
        card.card_open(0, 0x00010001, false);
        // Comes after card_open() so that nothing logged while opening counts as a test's own;
        // several tests expect an exact list of stores or an empty log.
        EmuControl::clearLogsForTest();
    }

    void TearDown() override
    {
        card.card_close();
        // Compared after the close, so anything the emulator handed out that the card has not
        // given back fails the test that caused it.
        EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});
    }

    static uint64_t peek(uint64_t offset, unsigned bar = EMU_BAR0) { return EmuControl::peekForTest(0, bar, offset); }
    static void poke(uint64_t offset, uint64_t value) { EmuControl::pokeForTest(0, EMU_BAR0, offset, value); }

    // Returns the values stored at one BAR0 offset in log order. The match is on the exact offset,
    // so a store to a neighbouring register does not show up.
    static std::vector<uint64_t> stores_to(uint64_t offset)
    {
        std::vector<uint64_t> values;
        for (const varek::emu::EmuRegisterWrite& write : EmuControl::registerWritesForTest(0)) {
            if (write.bar == EMU_BAR0 && write.offset == offset) {
                values.push_back(write.value);
            }
        }
        return values;
    }

    // Returns the arguments of one kind of request in log order, which for the interrupt requests
    // are the interrupt numbers.
    static std::vector<uint64_t> requests_of(EmuRequest request)
    {
        std::vector<uint64_t> arguments;
        for (const varek::emu::EmuRequestRecord& record : EmuControl::requestsForTest()) {
            if (record.request == request) {
                arguments.push_back(record.argument);
            }
        }
        return arguments;
    }

    TavlorCard card;
};

TEST_F(CardDmaTest, ToHostProgramsAndStartsTheDescriptor)
{
    // Descriptor 3 has its registers at 0x20 * 3 = 0x60. The register at base + 8 takes the end
    // address, one past the last byte: AREA + 1024.
    card.dma_to_host(3, AREA, 1024, 1);
    const uint64_t base = 0x20 * 3;
    EXPECT_EQ(peek(base), AREA);
    EXPECT_EQ(peek(base + 8), AREA + 1024);
    // The low 11 bits hold the packet size: 64 words of 4 bytes make 256 bytes, so this area takes
    // four packets.
    EXPECT_EQ(peek(base + CONTROL) & 0x7FF, 64u) << "NUM_WORDS is the TLP in 32-bit words";
    EXPECT_EQ(peek(base + CONTROL) & (1u << 11), 0u) << "FROMHOST";
    EXPECT_NE(peek(base + CONTROL) & (1u << 12), 0u) << "WRAP_AROUND";
    EXPECT_EQ(peek(base + SW_POINTER), AREA);
    EXPECT_TRUE(card.dma_enabled(3));
    EXPECT_EQ(peek(DMA_DESC_ENABLE) & 0xFF, 1u << 3);

    card.dma_stop(3);
    EXPECT_FALSE(card.dma_enabled(3));
}

TEST_F(CardDmaTest, ControlWordKeepsItsOtherBits)
{
    // Fills the size field with ones and sets the FROMHOST bit beforehand. Merely OR-ing 64 into
    // the word would leave 0x7FF and the wrong direction, so the expected value proves that both
    // fields are cleared first while the top bits survive.
    poke(CONTROL, 0xABCD000000000000 | (1u << 11) | 0x7FF);
    card.dma_to_host(0, AREA, 2048, 0);
    EXPECT_EQ(peek(CONTROL), 0xABCD000000000000 | 64u);
}

TEST_F(CardDmaTest, ToHostArgumentErrorsLeaveTheDescriptorStopped)
{
    struct Case {
        unsigned long dst;
        unsigned long size;
        const char* message;
    };
    // A size of 0 is a multiple of any packet size and so needs its own check. 1000 is three
    // packets of 256 bytes and 232 left over; 128 is less than one packet.
    const Case cases[] = {{0, 1024, "dma_to_host(): dst or size is zero"},
                          {AREA, 0, "dma_to_host(): dst or size is zero"},
                          {AREA, 1000, "dma_to_host(): size is not a multiple of TLP"},
                          {AREA, 128, "dma_to_host(): size is not a multiple of TLP"}};
    for (const Case& c : cases) {
        // Each case starts from a running descriptor, so the final check shows that a refused call
        // stops the earlier transfer instead of leaving it running with its old addresses.
        card.dma_to_host(1, AREA, 4096, 1);
        ASSERT_TRUE(card.dma_enabled(1));
        expect_error([&] { card.dma_to_host(1, c.dst, c.size, 1); }, CARD_ERR_PARAM, c.message);
        EXPECT_FALSE(card.dma_enabled(1)) << c.message;
    }
}

struct ParityCase {
    const char* name;
    uint64_t flags;  // EVEN_PC is bit 2, EVEN_DMA bit 1
    // Stores to the software pointer expected from one dma_to_host(): 3 with the step back and
    // forth, 1 without it.
    size_t pointerWrites;
};

class CardParityTest : public CardDmaTest, public ::testing::WithParamInterface<ParityCase> {};

// Equal address-cycle flags get the pointer stepped back and forth once;
// either way the card ends with the flags apart, the whole area free.
TEST_P(CardParityTest, StepsThePointerOnlyWhenTheFlagsAgree)
{
    // Descriptor 0 is used, so its flags sit at STATUS_FLAGS itself. They must be set before
    // dma_to_host(), which decides by them whether to step the pointer.
    poke(STATUS_FLAGS, GetParam().flags);
    EXPECT_EQ(card.dma_cmp_even_bits(0), GetParam().pointerWrites == 3);
    card.dma_to_host(0, AREA, 4096, 1);
    const std::vector<uint64_t> writes = stores_to(SW_POINTER);
    // Has to be an ASSERT: front() below is undefined on an empty vector.
    ASSERT_EQ(writes.size(), GetParam().pointerWrites);
    EXPECT_EQ(writes.front(), AREA);
    if (writes.size() == 3) {
        // One byte below the start of the area, a value that is only passed through; the third
        // store puts the pointer back at AREA.
        EXPECT_EQ(writes[1], AREA - 1);
        EXPECT_EQ(writes[2], AREA);
    }
    EXPECT_EQ(card.dma_get_ptr(0), AREA);
    // For the two cases that began with equal flags this shows that the pointer stores made the
    // emulated card flip one of them; for the other two, that the single store left them apart.
    EXPECT_FALSE(card.dma_cmp_even_bits(0));
}

// The four values are all the combinations of the two flag bits. The names become part of the test
// names, where gtest accepts no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Flags, CardParityTest,
                         ::testing::Values(ParityCase{"BothClear", 0x0, 3}, ParityCase{"BothSet", 0x6, 3},
                                           ParityCase{"OnlyPc", 0x4, 1}, ParityCase{"OnlyDma", 0x2, 1}),
                         [](const auto& item) { return std::string(item.param.name); });

TEST_F(CardDmaTest, FromHostProgramming)
{
    struct Case {
        unsigned flags;
        uint64_t words;
        bool wrap;
    };
    // Bit 0 of the flags alone decides on wrap-around, and the upper half selects the packet size:
    // 0 gives 8 words (32 bytes), 0x0040 gives 16 words and 0x0200 gives 64.
    const Case cases[] = {{0, 8, false}, {0x02000001, 64, true}, {0x00400000, 16, false}, {1, 8, true}};
    for (const Case& c : cases) {
        card.dma_from_host(2, AREA, 4096, c.flags);
        const uint64_t control = peek(0x40 + CONTROL);
        EXPECT_EQ(control & 0x7FF, c.words) << std::hex << c.flags;
        EXPECT_NE(control & (1u << 11), 0u) << "FROMHOST";
        EXPECT_EQ((control & (1u << 12)) != 0, c.wrap) << std::hex << c.flags;
        EXPECT_TRUE(card.dma_enabled(2));
    }
    // The loop above has programmed descriptor 2 four times, and those pointer stores would be
    // counted below.
    EmuControl::clearLogsForTest();
    // Offset 0x20 is descriptor 2's flags word. Zero makes both flags equal, the state in which
    // dma_to_host() would store the pointer three times.
    poke(STATUS_FLAGS + 0x20, 0);
    card.dma_from_host(2, AREA, 4096, 1);
    EXPECT_EQ(stores_to(0x40 + SW_POINTER), std::vector<uint64_t>{AREA}) << "no parity step from host";

    // 48 is one 32-byte unit and a half. Descriptor 2 is still running from the call before, so
    // the check after this shows that the refusal stopped it.
    expect_error([&] { card.dma_from_host(2, AREA, 48, 0); }, CARD_ERR_PARAM,
                 "dma_from_host(): size is not a multiple of 32 bytes");
    EXPECT_FALSE(card.dma_enabled(2));
    expect_error([&] { card.dma_from_host(2, 0, 64, 0); }, CARD_ERR_PARAM, "dma_from_host(): src or size is zero");
    expect_error([&] { card.dma_from_host(2, AREA, 0, 0); }, CARD_ERR_PARAM, "dma_from_host(): src or size is zero");
}

TEST_F(CardDmaTest, PointerOperations)
{
    // Starts 16 bytes before the end: advancing by 32 reaches AREA + 4112, which is 4096 too far
    // and comes back as AREA + 16. From there 4064 more gives AREA + 4080 without a wrap.
    card.dma_set_ptr(4, AREA + 4096 - 16);
    card.dma_advance_ptr(4, AREA, 4096, 32);
    EXPECT_EQ(card.dma_get_ptr(4), AREA + 16) << "wraps past the end";
    card.dma_advance_ptr(4, AREA, 4096, 4096 - 32);
    EXPECT_EQ(card.dma_get_ptr(4), AREA + 4096 - 16);
    card.dma_advance_ptr(4, AREA, 4096, 16);
    EXPECT_EQ(card.dma_get_ptr(4), AREA) << "the end itself wraps to the start";

    // The firmware's pointer lies 8 bytes before the flags word of the same descriptor, for number
    // 4 at 0x240.
    poke(0x200 + 0x10 * 4, AREA + 512);
    EXPECT_EQ(card.dma_get_fw_ptr(4), AREA + 512);

    // Only bits 1 and 2 are compared: 0x7 counts as equal although bit 0 is set as well.
    const std::pair<uint64_t, bool> flags[] = {{0x0, true}, {0x6, true}, {0x2, false}, {0x4, false}, {0x7, true}};
    for (const auto& [word, equal] : flags) {
        poke(STATUS_FLAGS + 0x10 * 4, word);
        EXPECT_EQ(card.dma_cmp_even_bits(4), equal) << "status flags " << word;
    }
}

TEST_F(CardDmaTest, ResetsWriteOneToTheirRegister)
{
    const std::pair<std::function<void()>, uint64_t> resets[] = {{[&] { card.dma_reset(); }, 0x420},
                                                                 {[&] { card.soft_reset(); }, 0x430},
                                                                 {[&] { card.registers_reset(); }, 0x440}};
    for (const auto& [reset, offset] : resets) {
        // Cleared for each reset, so the single store expected below belongs to this one alone and
        // no second store, such as a 0 after the 1, goes unnoticed.
        EmuControl::clearLogsForTest();
        reset();
        const std::vector<varek::emu::EmuRegisterWrite> writes = EmuControl::registerWritesForTest(0);
        ASSERT_EQ(writes.size(), 1u) << std::hex << offset;
        EXPECT_EQ(writes[0].offset, offset);
        EXPECT_EQ(writes[0].size, 4u);
        EXPECT_EQ(writes[0].value, 1u);
    }
}

TEST_F(CardDmaTest, NumbersOutsideTheEightAreRefused)
{
    // The range check has to come before any address or bit is worked out: descriptor 8 would
    // already land at 0x100, outside the eight descriptors, and shifting a 32-bit value by 32 is
    // undefined. irq_wait() also refuses ALL_IRQS, which irq_enable() and others accept.
    const std::function<void()> calls[] = {[&] { card.dma_to_host(8, AREA, 1024, 0); },
                                           [&] { card.dma_from_host(9, AREA, 1024, 0); },
                                           [&] { card.dma_stop(8); },
                                           [&] { card.dma_enabled(32); },
                                           [&] { card.dma_set_ptr(8, AREA); },
                                           [&] { card.dma_advance_ptr(100, AREA, 1024, 8); },
                                           [&] { card.dma_get_fw_ptr(8); },
                                           [&] { card.dma_cmp_even_bits(0xFFFFFFFF); },
                                           [&] { card.irq_enable(8); },
                                           [&] { card.irq_disable(31); },
                                           [&] { card.irq_wait(8); },
                                           [&] { card.irq_wait(ALL_IRQS); }};
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "accepted a number outside 0 to 7";
        } catch (const TavlorException& e) {
            EXPECT_EQ(e.code(), CARD_ERR_PARAM) << e.what();
        }
    }
    EXPECT_TRUE(EmuControl::registerWritesForTest(0).empty()) << "no register was touched";
    EXPECT_TRUE(EmuControl::requestsForTest().empty()) << "no request was issued";
}

TEST_F(CardDmaTest, BackDoorSelectsAWindow)
{
    EXPECT_NE(card.openBackDoor(0), card.openBackDoor(1));
    EXPECT_NE(card.openBackDoor(1), card.openBackDoor(2));
    // The parameter is signed, so -1 checks the lower bound too.
    for (int bar : {3, -1, 100}) {
        expect_error([&] { card.openBackDoor(bar); }, CARD_ERR_PARAM,
                     "openBackDoor(): select 0,1 or 2 for parameter 'bar'");
    }
}

// One interrupt operation with the driver request it must issue and the text it must throw when
// that request fails.
struct IrqCase {
    const char* name;
    std::function<void(TavlorCard&, unsigned)> call;
    EmuRequest request;
    const char* message;
    int registerStep;  // +1 sets the enable bit first, -1 clears it, 0 none
};

class CardIrqTest : public CardDmaTest, public ::testing::WithParamInterface<IrqCase> {};

TEST_P(CardIrqTest, AllInterruptsInOrder)
{
    // The enable register starts in the state opposite to the operation's result, all ones for
    // Disable and zero for Enable, so an operation that never touched it would be caught. The
    // operations without a register step start from 0 and must leave it so.
    EmuControl::pokeForTest(0, EMU_BAR1, INT_TAB_ENABLE, GetParam().registerStep < 0 ? 0xFF : 0);
    GetParam().call(card, ALL_IRQS);
    EXPECT_EQ(requests_of(GetParam().request), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    const uint64_t expected = GetParam().registerStep == 0 ? 0 : GetParam().registerStep > 0 ? 0xFF : 0;
    EXPECT_EQ(peek(INT_TAB_ENABLE, EMU_BAR1), expected);
}

// The first failing request ends the walk: the interrupts after it are left
// as they were, the failing one has had its register step.
TEST_P(CardIrqTest, StopsAtTheFirstFailingRequest)
{
    EmuControl::pokeForTest(0, EMU_BAR1, INT_TAB_ENABLE, GetParam().registerStep < 0 ? 0xFF : 0);
    // The fourth request fails, which is interrupt 3 as the walk starts at 0. The failing request
    // is logged too, hence four entries below.
    EmuControl::failRequestForTest(GetParam().request, 4);
    expect_error([&] { GetParam().call(card, ALL_IRQS); }, CARD_ERR_IOCTL, GetParam().message);
    EXPECT_EQ(requests_of(GetParam().request), (std::vector<uint64_t>{0, 1, 2, 3}));
    // Interrupts 0 to 3 have had their register step: Enable has set their bits from 0, giving
    // 0x0F, and Disable has cleared them from 0xFF, giving 0xF0. This pins the order of register
    // first, request second.
    const uint64_t expected = GetParam().registerStep == 0 ? 0 : GetParam().registerStep > 0 ? 0x0F : 0xF0;
    EXPECT_EQ(peek(INT_TAB_ENABLE, EMU_BAR1), expected);
}

TEST_P(CardIrqTest, SingleInterrupt)
{
    GetParam().call(card, 5);
    EXPECT_EQ(requests_of(GetParam().request), std::vector<uint64_t>{5});
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CardIrqTest,
    ::testing::Values(IrqCase{"Enable", [](TavlorCard& c, unsigned i) { c.irq_enable(i); }, EmuRequest::UnmaskIrq,
                              "Error from ioctl(UNMASK_IRQ)", 1},
                      IrqCase{"Disable", [](TavlorCard& c, unsigned i) { c.irq_disable(i); }, EmuRequest::MaskIrq,
                              "Error from ioctl(MASK_IRQ)", -1},
                      IrqCase{"Cancel", [](TavlorCard& c, unsigned i) { c.irq_cancel(i); }, EmuRequest::CancelIrqWait,
                              "Error from ioctl(CANCEL_IRQ_WAIT)", 0},
                      IrqCase{"Clear", [](TavlorCard& c, unsigned i) { c.irq_clear(i); }, EmuRequest::ClearIrq,
                              "Error from ioctl(CLEAR_IRQ)", 0},
                      IrqCase{"ResetCounters", [](TavlorCard& c, unsigned i) { c.irq_reset_counters(i); },
                              EmuRequest::ResetIrqCounters, "Error from ioctl(RESET_IRQ_COUNTERS)", 0}),
    [](const auto& item) { return std::string(item.param.name); });

TEST_F(CardDmaTest, WaitForInterruptFailureIsReported)
{
    EmuControl::failRequestForTest(EmuRequest::WaitIrq, 1);
    expect_error([&] { card.irq_wait(2); }, CARD_ERR_IOCTL, "Error from ioctl(WAIT_IRQ)");
}

TEST_F(CardDmaTest, WaitTimesOutAfterASecondOfProcessorTime)
{
    // The slow engine cannot finish the 4096 bytes in time, so dma_wait() runs into its limit.
    card.dma_to_host(0, AREA, 4096, 1);
    const double before = user_cpu_seconds();
    expect_error([&] { card.dma_wait(0); }, CARD_ERR_DMA_TIMEOUT, "Timeout wait-for-DMA");
    // Process CPU accounting is sampled; the bound only has to tell a second of
    // CPU time from an instant failure.
    EXPECT_GE(user_cpu_seconds() - before, 0.5) << "the watchdog counts processor time";
    EXPECT_TRUE(card.dma_enabled(0)) << "the descriptor keeps its state";
    // ITIMER_VIRTUAL counts the process's user time and raises SIGVTALRM, which ends the process
    // by default. A timer left armed could therefore kill a later test; a zero it_value means it
    // is off.
    itimerval timer{};
    getitimer(ITIMER_VIRTUAL, &timer);
    EXPECT_EQ(timer.it_value.tv_sec, 0);
    EXPECT_EQ(timer.it_value.tv_usec, 0) << "the timer stays disarmed";
}

// Every operation of a closed card must refuse with one text, instead of
// issuing requests on descriptor -1 or handing out an unmapped window.
TEST(ClosedCard, EveryOperationRefusesWithCardNotOpen)
{
    struct Case {
        // Has to match the name in the exception text exactly, since the expected message is built
        // from it.
        const char* operation;
        std::function<void(TavlorCard&)> call;
    };
    // A new public operation that needs an open card should get an entry here, with arguments
    // valid on an open card so that the closed state is the only reason to refuse.
    const std::vector<Case> cases = {
        {"dma_to_host", [](TavlorCard& c) { c.dma_to_host(0, AREA, 1024, 1); }},
        {"dma_from_host", [](TavlorCard& c) { c.dma_from_host(0, AREA, 1024, 0); }},
        {"dma_stop", [](TavlorCard& c) { c.dma_stop(0); }},
        {"dma_enabled", [](TavlorCard& c) { c.dma_enabled(0); }},
        {"dma_wait", [](TavlorCard& c) { c.dma_wait(0); }},
        {"dma_get_fw_ptr", [](TavlorCard& c) { c.dma_get_fw_ptr(0); }},
        {"dma_get_ptr", [](TavlorCard& c) { c.dma_get_ptr(0); }},
        {"dma_set_ptr", [](TavlorCard& c) { c.dma_set_ptr(0, AREA); }},
        {"dma_advance_ptr", [](TavlorCard& c) { c.dma_advance_ptr(0, AREA, 1024, 32); }},
        {"dma_cmp_even_bits", [](TavlorCard& c) { c.dma_cmp_even_bits(0); }},
        {"dma_reset", [](TavlorCard& c) { c.dma_reset(); }},
        {"soft_reset", [](TavlorCard& c) { c.soft_reset(); }},
        {"registers_reset", [](TavlorCard& c) { c.registers_reset(); }},
        {"irq_enable", [](TavlorCard& c) { c.irq_enable(ALL_IRQS); }},
        {"irq_disable", [](TavlorCard& c) { c.irq_disable(0); }},
        {"irq_wait", [](TavlorCard& c) { c.irq_wait(2); }},
        {"irq_cancel", [](TavlorCard& c) { c.irq_cancel(2); }},
        {"irq_clear", [](TavlorCard& c) { c.irq_clear(0); }},
        {"irq_reset_counters", [](TavlorCard& c) { c.irq_reset_counters(ALL_IRQS); }},
        {"openBackDoor", [](TavlorCard& c) { c.openBackDoor(0); }},
        {"cfg_get_reg", [](TavlorCard& c) { c.cfg_get_reg("CARD_TYPE"); }},
        {"cfg_set_option", [](TavlorCard& c) { c.cfg_set_option("STATUS_LEDS", 1); }},
        {"get_monitoring_data", [](TavlorCard& c) { c.get_monitoring_data(0); }},
        {"fpga_temperature", [](TavlorCard& c) { c.fpga_temperature(); }},
        {"fpga_fanspeed", [](TavlorCard& c) { c.fpga_fanspeed(); }},
    };
    // These tests run without the fixture, which would open a card, so the emulator is reset here.
    EmuControl::resetForTest();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.operation);
        // A new object for each case, so no call can influence the next.
        TavlorCard closed;
        expect_error([&] { test.call(closed); }, CARD_ERR_PARAM, std::string(test.operation) + "(): card not open");
    }
    // A card that was open and is closed again is as closed as a new one.
    TavlorCard reopened;
    reopened.card_open(0, 0, false);
    reopened.card_close();
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string("after close: ") + test.operation);
        expect_error([&] { test.call(reopened); }, CARD_ERR_PARAM, std::string(test.operation) + "(): card not open");
    }
    // Neither the refused calls nor the open and close in between may leave anything handed out.
    EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});
}

}  // namespace
