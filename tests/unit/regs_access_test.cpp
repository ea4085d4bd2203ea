/*
 * Drives a TavlorCard's by-name register and bitfield calls against the emulated card. Each test
 * but the closed-card one starts with open(712); where a stored word matters, poke sets it and
 * peek reads it past the card object, so a call is not judged by its own read back. Tests that
 * count writes clear the emulator's log right before the calls under test, so earlier traffic
 * cannot be mistaken for theirs.
 */
#include <gtest/gtest.h>

#include <string>

#include "card/RegisterMap.h"
#include "tests/unit/regs_card_fixture.h"

namespace {

using RegsAccess = RegsCardFixture;

// Offsets in BAR2, the window that peek and poke address. They are spelled out instead of looked
// up in the register map, so a by-name call that lands elsewhere shows as a mismatch.
constexpr uint64_t STATUS_LEDS = 0x0060;
constexpr uint64_t DMA_BUSY_STATUS = 0x1810;
constexpr uint64_t WISHBONE_WRITE = 0x2010;
constexpr uint64_t LOOPBACK = 0x3000;

enum class Op { GetReg, SetReg, GetOption, SetOption };

// One refused call: op picks the card method, and message is the complete expected text. The two
// read operations ignore value, so their rows carry 0.
struct ErrorCase {
    Op op;
    const char* name;
    uint64_t value;
    const char* message;
};

// Names come back in the message as the caller typed them, "status-leds" included. The
// I2C_WR_I2C_FULL row with 12345 shows that the access check wins over the range check: the field
// is one bit wide, yet the refusal is "not writeable".
TEST_F(RegsAccess, FailuresCarryTheExactTextAndWriteNothing)
{
    open(712);
    // A value that a truncated write would change: 300 cut to eight bits is 0x2C and 256 is 0, so
    // neither could pass for 0x5A at the end.
    poke(STATUS_LEDS, 0x5A);
    const ErrorCase cases[] = {
        {Op::GetReg, "NO_SUCH_REGISTER", 0, "Register \"NO_SUCH_REGISTER\" unknown"},
        {Op::GetReg, "DMA_DESC_ENABLE", 0, "Register \"DMA_DESC_ENABLE\" unknown"},
        {Op::GetReg, "I2C WR", 0, "Register \"I2C WR\" unknown"},
        {Op::SetReg, "int_tab_enable", 1, "Register \"int_tab_enable\" unknown"},
        {Op::SetReg, "card-type", 1, "Register \"card-type\" not writeable!"},
        {Op::GetOption, "i2c_wr", 0, "Bitfield \"i2c_wr\" unknown"},
        {Op::SetOption, "nope", 0, "Bitfield \"nope\" unknown"},
        {Op::SetOption, "I2C_WR_I2C_FULL", 0, "Bitfield I2C_WR_I2C_FULL not writeable!"},
        {Op::SetOption, "I2C_WR_I2C_FULL", 12345, "Bitfield I2C_WR_I2C_FULL not writeable!"},
        {Op::SetOption, "git_tag", 1, "Bitfield git_tag not writeable!"},
        {Op::SetOption, "STATUS_LEDS", 300, "Bitfield STATUS_LEDS: value 300 (0x12c) out-of-range [0,0xFF]"},
        {Op::SetOption, "status-leds", 256, "Bitfield status-leds: value 256 (0x100) out-of-range [0,0xFF]"},
        {Op::SetOption, "INT_TEST_IRQ", 16, "Bitfield INT_TEST_IRQ: value 16 (0x10) out-of-range [0,0xF]"},
        {Op::SetOption, "I2C_WR_SLAVE_ADDRESS", 0xABCDEF,
         "Bitfield I2C_WR_SLAVE_ADDRESS: value 11259375 (0xabcdef) out-of-range [0,0x7F]"},
    };
    // Must follow open and poke, so that the empty write log checked after the loop speaks for the
    // table's calls alone.
    varek::emu::EmuControl::clearLogsForTest();
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(
            [&] {
                switch (c.op) {
                case Op::GetReg:
                    card.cfg_get_reg(c.name);
                    break;
                case Op::SetReg:
                    card.cfg_set_reg(c.name, c.value);
                    break;
                case Op::GetOption:
                    // The false argument keeps the suggestion report off standard output; the
                    // error is expected either way.
                    card.cfg_get_option(c.name, false);
                    break;
                case Op::SetOption:
                    card.cfg_set_option(c.name, c.value, false);
                    break;
                }
            },
            CARD_ERR_REGISTER, c.message);
    }
    EXPECT_TRUE(varek::emu::EmuControl::registerWritesForTest(0).empty());
    EXPECT_EQ(peek(STATUS_LEDS), 0x5Au);
}

TEST_F(RegsAccess, WholeWordsAndFieldsReadAndWriteByName)
{
    open(712);
    card.cfg_set_reg("loopback", 0xFEDCBA9876543210ull);
    EXPECT_EQ(peek(LOOPBACK), 0xFEDCBA9876543210ull);
    EXPECT_EQ(card.cfg_get_reg("LOOPBACK"), 0xFEDCBA9876543210ull);
    // LOOPBACK names both a whole register and a field in its bits 7 to 0, so the option call
    // returns just the low byte 0x10 of ...3210.
    EXPECT_EQ(card.cfg_get_option("LOOPBACK"), 0x10u);

    // Starting from all ones shows that setting a field keeps its neighbours: clearing the enable
    // field turns the last byte 0xFF into 0xEF, bit 4 alone, and the latched flag still reads 1.
    poke(DMA_BUSY_STATUS, 0xFFFFFFFFFFFFFFFFull);
    card.cfg_set_option("dma-busy-status-enable", 0);
    EXPECT_EQ(peek(DMA_BUSY_STATUS), 0xFFFFFFFFFFFFFFEFull);
    EXPECT_EQ(card.cfg_get_option("DMA_BUSY_STATUS_ENABLE"), 0u);
    EXPECT_EQ(card.cfg_get_option("DMA_BUSY_STATUS_TOHOST_BUSY_LATCHED"), 1u);

    // 255 is the largest value the eight-bit field takes; the failure table holds the other side
    // of the limit, 256.
    card.cfg_set_option("STATUS_LEDS", 255);
    EXPECT_EQ(card.cfg_get_option("status_leds"), 255u);
    EXPECT_EQ(card.cfg_get_reg("CARD_TYPE"), 712u);
    EXPECT_EQ(card.cfg_get_option("REG_MAP_VERSION"), 0x0200u);
}

// A trigger field owns no stored bits. It reads 0 whatever the word holds, and setting it even to
// all ones raises no range error and sends exactly one write, which carries the word unchanged.
TEST_F(RegsAccess, TriggerFieldReadsZeroAndStoresTheWordBack)
{
    open(712);
    poke(WISHBONE_WRITE, 0x1234);
    EXPECT_EQ(card.cfg_get_option("WISHBONE_WRITE_WRITE_ENABLE"), 0u);
    varek::emu::EmuControl::clearLogsForTest();
    card.cfg_set_option("WISHBONE_WRITE_WRITE_ENABLE", 0xFFFFFFFFFFFFFFFFull);
    const std::vector<varek::emu::EmuRegisterWrite> writes = varek::emu::EmuControl::registerWritesForTest(0);
    // Fatal on purpose, because the lines below index writes[0].
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bar, varek::emu::EMU_BAR2);
    EXPECT_EQ(writes[0].offset, WISHBONE_WRITE);
    EXPECT_EQ(writes[0].value, 0x1234u);
}

struct ReportCase {
    const char* name;
    bool show_options;
    const char* printed;
};

// Reads and writes must report alike, and the error itself does not depend on show_options.
// Without a suggestion the line ends after "not found"; with show_options false nothing at all is
// printed.
TEST_F(RegsAccess, UnknownFieldReportGoesToStandardOutput)
{
    open(712);
    const ReportCase cases[] = {
        {"i2c_rd", true,
         "### Field name \"i2c_rd\" not found, suggestions are:\n  I2C_RD_I2C_RDEN\n  I2C_RD_I2C_EMPTY\n"
         "  I2C_RD_I2C_DOUT\n"},
        {"busy", true,
         "### Field name \"busy\" not found, suggestions are:\n  DMA_BUSY_STATUS_CLEAR_LATCH\n"
         "  DMA_BUSY_STATUS_ENABLE\n  DMA_BUSY_STATUS_TOHOST_BUSY_LATCHED\n"
         "  DMA_BUSY_STATUS_FROMHOST_BUSY_LATCHED\n  DMA_BUSY_STATUS_FROMHOST_BUSY\n  DMA_BUSY_STATUS_TOHOST_BUSY\n"},
        {"x", true, "### Field name \"x\" not found\n"},
        {"no_such_field", true, "### Field name \"no_such_field\" not found\n"},
        {"i2c_rd", false, ""},
    };
    for (const ReportCase& c : cases) {
        for (bool write : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (write ? " write" : " read"));
            // Capture is started anew for each call, since GetCapturedStdout ends it and gtest
            // allows one stdout capture at a time.
            testing::internal::CaptureStdout();
            expect_error(
                [&] {
                    if (write) {
                        card.cfg_set_option(c.name, 1, c.show_options);
                    } else {
                        card.cfg_get_option(c.name, c.show_options);
                    }
                },
                CARD_ERR_REGISTER, std::string("Bitfield \"") + c.name + "\" unknown");
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        }
    }
}

TEST_F(RegsAccess, ClosedCardRefusesInsteadOfTouchingNoWindow)
{
    TavlorCard closed;
    // Both names exist and 1 is in range, so the closed state alone can cause these refusals.
    expect_error([&] { closed.cfg_get_reg("CARD_TYPE"); }, CARD_ERR_PARAM, "cfg_get_reg(): card not open");
    expect_error([&] { closed.cfg_set_option("STATUS_LEDS", 1); }, CARD_ERR_PARAM, "cfg_set_option(): card not open");
    // The static lookups need no open card. "i2c-wr" is a register but only the beginning of field
    // names, hence one hit and one null.
    EXPECT_NE(TavlorCard::cfg_register("i2c-wr"), nullptr);
    EXPECT_EQ(TavlorCard::cfg_bitfield("i2c-wr"), nullptr);
    EXPECT_EQ(TavlorCard::cfg_bitfield_options("empty", true), "  I2C_RD_I2C_EMPTY\n  WISHBONE_READ_EMPTY\n");
}

}  // namespace
