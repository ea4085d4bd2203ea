/*
 * Pins down the static BAR2 register and field tables and the name lookups of RegisterMap, with no
 * card opened. The tables end in an entry with a null name, so two counting helpers find their
 * lengths, and these bound the loops that check each entry. Sampled rows then fix position and
 * layout by index. The lookup and suggestion tests go by name and expect a null pointer or an
 * empty string, not an error, when nothing matches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card/RegisterMap.h"

namespace {

// Counts the entries before the first null name, so the result is also the terminator's index. A
// table without a terminator would send the loop past its end.
size_t register_count()
{
    size_t n = 0;
    while (regmap_bar2_registers[n].name != nullptr) {
        ++n;
    }
    return n;
}

size_t bitfield_count()
{
    size_t n = 0;
    while (regmap_bar2_bitfields[n].name != nullptr) {
        ++n;
    }
    return n;
}

// The counts are asserted fatally first, because entries 26 and 51 are read right after and exist
// only if the tables have exactly these lengths.
TEST(RegisterMapTables, SizesAndTerminators)
{
    ASSERT_EQ(register_count(), 26u);
    ASSERT_EQ(bitfield_count(), 51u);
    const regmap_register_entry_t& rend = regmap_bar2_registers[26];
    EXPECT_EQ(rend.description, nullptr);
    EXPECT_EQ(rend.offset, 0u);
    EXPECT_EQ(rend.access, 0u);
    const regmap_bitfield_entry_t& fend = regmap_bar2_bitfields[51];
    EXPECT_EQ(fend.description, nullptr);
    EXPECT_EQ(fend.mask, 0u);
    EXPECT_EQ(fend.hi_bit, 0u);
}

// Rules that a new table entry has to meet. SCOPED_TRACE puts the entry's name into a failure,
// which would otherwise show just the loop's numbers.
TEST(RegisterMapTables, InvariantsHoldForEveryField)
{
    for (size_t i = 0; i < bitfield_count(); ++i) {
        const regmap_bitfield_entry_t& f = regmap_bar2_bitfields[i];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.offset % 16, 0u);
        EXPECT_EQ(f.aux_mask, std::strcmp(f.name, "FPGA_DNA") == 0 ? 3u : 1u);
        // Fields with access 3 can be set, such as STATUS_LEDS; those with 1 are refused as not
        // writeable, such as I2C_WR_I2C_FULL. No other value is allowed here.
        EXPECT_TRUE(f.access == 1 || f.access == 3);
        // In a trigger field hi_bit holds a marker and not a bit number, so this case must be
        // split off before any width is computed from it.
        if (f.hi_bit == REGMAP_TRIGGER_HI_BIT) {
            EXPECT_EQ(f.mask, 0u);
            EXPECT_EQ(f.lo_bit, 0u);
            EXPECT_EQ(f.access, 3u);
        } else {
            const uint32_t width = f.hi_bit - f.lo_bit + 1;
            // Shifting a 64-bit value by 64 is undefined, so the full-width field, FPGA_DNA with
            // bits 63 to 0, gets its ones directly. For I2C_WR_SLAVE_ADDRESS, bits 7 to 1, the
            // width is 7, ones is 0x7F and the mask 0xFE.
            const uint64_t ones = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
            EXPECT_EQ(f.mask, ones << f.lo_bit);
        }
        // A field has to sit at the exact offset of some register in the other table; a field
        // whose register is absent fails here.
        bool in_register = false;
        for (size_t r = 0; r < register_count(); ++r) {
            in_register = in_register || regmap_bar2_registers[r].offset == f.offset;
        }
        EXPECT_TRUE(in_register);
    }
    for (size_t r = 0; r < register_count(); ++r) {
        const regmap_register_entry_t& e = regmap_bar2_registers[r];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(e.description, "Full Register");
        EXPECT_EQ(e.offset % 16, 0u);
    }
}

// Expected layout of one field. The index is part of the expectation, and hi may be the trigger
// marker instead of a bit number.
struct FieldRow {
    size_t index;
    const char* name;
    uint64_t offset;
    uint32_t hi;
    uint32_t lo;
    uint32_t access;
};

// The rows include the first and last fields, 0 and 50. An entry inserted or dropped in between
// shifts the later ones, which then fail by name.
TEST(RegisterMapTables, FieldsSitWhereTheMapPutsThem)
{
    const FieldRow rows[] = {
        {0, "REG_MAP_VERSION", 0x0000, 15, 0, 1},
        {6, "STATUS_LEDS", 0x0060, 7, 0, 3},
        {7, "GENERIC_CONSTANTS_INTERRUPTS", 0x0070, 15, 8, 1},
        {13, "I2C_WR_I2C_WREN", 0x1310, REGMAP_TRIGGER_HI_BIT, 0, 3},
        {14, "I2C_WR_I2C_FULL", 0x1310, 25, 25, 1},
        {18, "I2C_WR_SLAVE_ADDRESS", 0x1310, 7, 1, 3},
        {21, "I2C_RD_I2C_EMPTY", 0x1320, 8, 8, 1},
        {27, "FPGA_DNA", 0x1370, 63, 0, 1},
        {36, "WISHBONE_CONTROL_WRITE_NOT_READ", 0x2000, 32, 32, 3},
        {42, "WISHBONE_READ_TRIGGER", 0x2020, 33, 33, 3},
        {50, "LOOPBACK", 0x3000, 7, 0, 3},
    };
    for (const FieldRow& row : rows) {
        const regmap_bitfield_entry_t& f = regmap_bar2_bitfields[row.index];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(f.name, row.name);
        EXPECT_EQ(f.offset, row.offset);
        EXPECT_EQ(f.hi_bit, row.hi);
        EXPECT_EQ(f.lo_bit, row.lo);
        EXPECT_EQ(f.access, row.access);
    }
    // Register 12 has the same offset, 0x1310, as the sampled I2C_WR fields above.
    EXPECT_STREQ(regmap_bar2_registers[12].name, "I2C_WR");
    EXPECT_EQ(regmap_bar2_registers[12].offset, 0x1310u);
    EXPECT_EQ(regmap_bar2_registers[18].aux_mask, 3u);
    EXPECT_STREQ(regmap_bar2_registers[25].name, "LOOPBACK");
    EXPECT_EQ(regmap_bar2_registers[25].access, 3u);
}

// The text is compared whole, with its inner line breaks and the final newline.
TEST(RegisterMapTables, MultiLineDescriptions)
{
    EXPECT_STREQ(RegisterMap::find_bitfield("CARD_TYPE")->description,
                 "Card Type:\n  - 105 (0x069): KCU-105\n  - 128 (0x080): VCU128\n  - 180 (0x0B4): VMK180\n"
                 "  - 709 (0x2c5): VC-709\n  - 710 (0x2c6): HTG-710\n  - 711 (0x2c7): RUR-711\n"
                 "  - 712 (0x2c8): RUR-712\n");
    EXPECT_STREQ(RegisterMap::find_bitfield("FPGA_CORE_TEMP")->description,
                 "XADC temperature monitor for the FPGA CORE\nfor Virtex7\n"
                 "temp (C)= ((FPGA_CORE_TEMP* 503.975)/4096)-273.15\nfor Kintex Ultrascale\n"
                 "temp (C)= ((FPGA_CORE_TEMP* 502.9098)/4096)-273.8195\n");
    EXPECT_STREQ(RegisterMap::find_bitfield("LOOPBACK")->description,
                 "for every DMA descriptor\n0: Generate data from a counter value\n"
                 "1: Loop back data from FromHost to ToHost DMA\n");
}

// A null in either result column means that the lookup must find nothing; asked may be null
// itself.
struct LookupCase {
    const char* asked;
    const char* register_found;
    const char* field_found;
};

// Case is ignored and a dash counts as an underscore, but spaces are neither converted nor
// trimmed, so "I2C WR" and a name with a trailing space find nothing. Registers and fields are
// looked up separately: STATUS_LEDS is in both tables, I2C_WR is a register only.
TEST(RegisterMapLookup, NormalisesCaseAndDashOnly)
{
    const LookupCase cases[] = {
        {"i2c-wr", "I2C_WR", nullptr},
        {"I2C_wr", "I2C_WR", nullptr},
        {"I2C_WR", "I2C_WR", nullptr},
        {"I2C WR", nullptr, nullptr},
        {"DMA_DESC_ENABLE", nullptr, nullptr},
        {"INT_TAB_ENABLE", nullptr, nullptr},
        {"status-leds", "STATUS_LEDS", "STATUS_LEDS"},
        {"i2c-wr-i2c-full", nullptr, "I2C_WR_I2C_FULL"},
        {"I2C_WR_I2C_FULL ", nullptr, nullptr},
        {"", nullptr, nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.asked != nullptr ? c.asked : "(null)");
        const regmap_register_entry_t* r = RegisterMap::find_register(c.asked);
        const regmap_bitfield_entry_t* f = RegisterMap::find_bitfield(c.asked);
        if (c.register_found == nullptr) {
            EXPECT_EQ(r, nullptr);
        } else {
            // Fatal, since the next line dereferences the result; it ends the whole test, not just
            // this case.
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r->name, c.register_found);
        }
        if (c.field_found == nullptr) {
            EXPECT_EQ(f, nullptr);
        } else {
            ASSERT_NE(f, nullptr);
            EXPECT_STREQ(f->name, c.field_found);
        }
    }
}

TEST(RegisterMapLookup, NormaliseLeavesTheCallersTextAlone)
{
    const char original[] = "i2c-wr";
    EXPECT_EQ(RegisterMap::normalise(original), "I2C_WR");
    EXPECT_STREQ(original, "i2c-wr");
}

// A megabyte of letters, bytes above 0x7F, which are negative where char is signed, and a real
// register name followed by 4096 junk characters. The last would match if the comparison stopped
// at the end of the table's name.
TEST(RegisterMapLookup, HostileNamesFindNothing)
{
    const std::string huge(1 << 20, 'A');
    const std::string bytes = "\xff\xfe\x80I2C_WR\x01";
    const std::string prefix_then_junk = std::string("I2C_WR") + std::string(4096, '\x7f');
    for (const std::string& name : {huge, bytes, prefix_then_junk}) {
        EXPECT_EQ(RegisterMap::find_register(name.c_str()), nullptr);
        EXPECT_EQ(RegisterMap::find_bitfield(name.c_str()), nullptr);
        EXPECT_EQ(RegisterMap::bitfield_options(name.c_str(), true), "");
    }
}

struct OptionsCase {
    const char* asked;
    bool search_inside;
    const char* expected;
};

// With search_inside false just the names that start with the text count, so "busy" gives nothing;
// with true it gives six. The text is normalised first, as "i2c_rd-" shows. The single letter "e"
// yields nothing although many names contain it, and so do empty and null text.
TEST(RegisterMapSuggestions, ListsPrefixesThenInnerMatches)
{
    const OptionsCase cases[] = {
        {"i2c_wr", false,
         "  I2C_WR_I2C_WREN\n  I2C_WR_I2C_FULL\n  I2C_WR_WRITE_2BYTES\n  I2C_WR_DATA_BYTE2\n"
         "  I2C_WR_DATA_BYTE1\n  I2C_WR_SLAVE_ADDRESS\n  I2C_WR_READ_NOT_WRITE\n"},
        {"busy", false, ""},
        {"busy", true,
         "  DMA_BUSY_STATUS_CLEAR_LATCH\n  DMA_BUSY_STATUS_ENABLE\n  DMA_BUSY_STATUS_TOHOST_BUSY_LATCHED\n"
         "  DMA_BUSY_STATUS_FROMHOST_BUSY_LATCHED\n  DMA_BUSY_STATUS_FROMHOST_BUSY\n  DMA_BUSY_STATUS_TOHOST_BUSY\n"},
        {"empty", true, "  I2C_RD_I2C_EMPTY\n  WISHBONE_READ_EMPTY\n"},
        {"i2c_rd-", true, "  I2C_RD_I2C_RDEN\n  I2C_RD_I2C_EMPTY\n  I2C_RD_I2C_DOUT\n"},
        {"fpga_core_vcc", true, "  FPGA_CORE_VCCINT\n  FPGA_CORE_VCCAUX\n  FPGA_CORE_VCCBRAM\n"},
        {"e", true, ""},
        {"", true, ""},
        {nullptr, true, ""},
        {"nothing_like_it", true, ""},
    };
    for (const OptionsCase& c : cases) {
        SCOPED_TRACE(c.asked != nullptr ? c.asked : "(null)");
        EXPECT_EQ(RegisterMap::bitfield_options(c.asked, c.search_inside), c.expected);
    }
}

// I2C_WR_I2C_WREN contains the text both at its start and further in, so it qualifies as a prefix
// match and as an inner match but must be listed once.
TEST(RegisterMapSuggestions, NameThatStartsWithTheTextIsListedOnce)
{
    const std::string options = RegisterMap::bitfield_options("I2C", true);
    const std::string line = "  I2C_WR_I2C_WREN\n";
    const size_t first = options.find(line);
    ASSERT_NE(first, std::string::npos) << options;
    EXPECT_EQ(options.find(line, first + 1), std::string::npos) << options;
    size_t lines = 0;
    for (char c : options) {
        lines += c == '\n' ? 1 : 0;
    }
    // Each suggestion ends in a newline, so newlines count entries: seven I2C_WR fields and three
    // I2C_RD fields.
    EXPECT_EQ(lines, 10u) << options;
}

}  // namespace
