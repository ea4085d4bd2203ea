#include "card/RegisterMap.h"

#include <cctype>
#include <cstring>

namespace {

constexpr uint32_t R = REGMAP_REG_READ;
constexpr uint32_t RW = REGMAP_REG_READ | REGMAP_REG_WRITE;
constexpr const char* FULL = "Full Register";

// Registers share one description, and aux defaults to 1; in the table below FPGA_DNA alone passes
// another value, 3.
constexpr regmap_register_entry_t reg(const char* name, uint64_t offset, uint32_t access, uint32_t aux = 1)
{
    return {name, FULL, offset, access, aux};
}

// Builds the mask for bits hi down to lo, both included, and needs lo <= hi <= 63. For hi 23 and
// lo 16 the width is 8, ones is 0xFF and the result is 0xFF0000.
constexpr uint64_t field_mask(uint32_t hi, uint32_t lo)
{
    const uint32_t width = hi - lo + 1;
    // Shifting a 64-bit value by 64 is undefined, so a field over the whole word, such as GIT_TAG,
    // takes all ones directly.
    const uint64_t ones = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    return ones << lo;
}

// Takes the range as hi, lo, while the struct stores lo_bit before hi_bit. Both have the same
// type, so a mix-up in the initialiser would compile without complaint.
constexpr regmap_bitfield_entry_t field(const char* name, uint64_t offset, uint32_t hi, uint32_t lo, uint32_t access,
                                        const char* description, uint32_t aux = 1)
{
    return {name, description, offset, field_mask(hi, lo), lo, hi, access, aux};
}

// A one-bit field has hi equal to lo: bit 25 gives width 1 and mask 0x2000000.
constexpr regmap_bitfield_entry_t bit(const char* name, uint64_t offset, uint32_t b, uint32_t access,
                                      const char* description)
{
    return field(name, offset, b, b, access, description);
}

// Any write to a trigger field's register sets off the firmware action, so the
// field has no bits of its own.
constexpr regmap_bitfield_entry_t trigger(const char* name, uint64_t offset, const char* description)
{
    // REGMAP_TRIGGER_HI_BIT marks the row as a trigger. Code that walks the table must test for it
    // before using hi_bit as a bit number.
    return {name, description, offset, 0, 0, REGMAP_TRIGGER_HI_BIT, RW, 1};
}

constexpr const char* CARD_TYPE_DESCRIPTION = "Card Type:\n"
                                              "  - 105 (0x069): KCU-105\n"
                                              "  - 128 (0x080): VCU128\n"
                                              "  - 180 (0x0B4): VMK180\n"
                                              "  - 709 (0x2c5): VC-709\n"
                                              "  - 710 (0x2c6): HTG-710\n"
                                              "  - 711 (0x2c7): RUR-711\n"
                                              "  - 712 (0x2c8): RUR-712\n";

constexpr const char* FPGA_CORE_TEMP_DESCRIPTION = "XADC temperature monitor for the FPGA CORE\n"
                                                   "for Virtex7\n"
                                                   "temp (C)= ((FPGA_CORE_TEMP* 503.975)/4096)-273.15\n"
                                                   "for Kintex Ultrascale\n"
                                                   "temp (C)= ((FPGA_CORE_TEMP* 502.9098)/4096)-273.8195\n";

constexpr const char* LOOPBACK_DESCRIPTION = "for every DMA descriptor\n"
                                             "0: Generate data from a counter value\n"
                                             "1: Loop back data from FromHost to ToHost DMA\n";

}  // namespace

// Access covers the register as a whole: I2C_RD is RW because a write pops its FIFO, although its
// data field is read-only. The null row must stay last, since find_register has no other bound.
const regmap_register_entry_t regmap_bar2_registers[] = {
    reg("REG_MAP_VERSION", 0x0000, R),
    reg("BOARD_ID_TIMESTAMP", 0x0010, R),
    reg("GIT_COMMIT_TIME", 0x0020, R),
    reg("GIT_TAG", 0x0030, R),
    reg("GIT_COMMIT_NUMBER", 0x0040, R),
    reg("GIT_HASH", 0x0050, R),
    reg("STATUS_LEDS", 0x0060, RW),
    reg("GENERIC_CONSTANTS", 0x0070, R),
    reg("CARD_TYPE", 0x0080, R),
    reg("PCIE_ENDPOINT", 0x0090, R),
    reg("NUMBER_OF_PCIE_ENDPOINTS", 0x00A0, R),
    reg("MMCM_MAIN_PLL_LOCK", 0x1300, R),
    reg("I2C_WR", 0x1310, RW),
    reg("I2C_RD", 0x1320, RW),
    reg("FPGA_CORE_TEMP", 0x1330, R),
    reg("FPGA_CORE_VCCINT", 0x1340, R),
    reg("FPGA_CORE_VCCAUX", 0x1350, R),
    reg("FPGA_CORE_VCCBRAM", 0x1360, R),
    reg("FPGA_DNA", 0x1370, R, 3),
    reg("INT_TEST", 0x1800, RW),
    reg("DMA_BUSY_STATUS", 0x1810, RW),
    reg("WISHBONE_CONTROL", 0x2000, RW),
    reg("WISHBONE_WRITE", 0x2010, RW),
    reg("WISHBONE_READ", 0x2020, RW),
    reg("WISHBONE_STATUS", 0x2030, R),
    reg("LOOPBACK", 0x3000, RW),
    {nullptr, nullptr, 0, 0, 0},
};

// A register with a single field gives it its own name; otherwise each field adds a suffix. So
// LOOPBACK is in both tables, but I2C_WR only in the register table. A trigger shares its register
// with ordinary fields, so writing INT_TEST_IRQ also fires the interrupt.
const regmap_bitfield_entry_t regmap_bar2_bitfields[] = {
    field("REG_MAP_VERSION", 0x0000, 15, 0, R, "Register Map Version, 2.0 formatted as 0x0200"),
    field("BOARD_ID_TIMESTAMP", 0x0010, 39, 0, R, "Board ID Date / Time in BCD format YYMMDDhhmm"),
    field("GIT_COMMIT_TIME", 0x0020, 39, 0, R,
          "Board ID GIT Commit time of current revision, Date / Time in BCD format YYMMDDhhmm"),
    field("GIT_TAG", 0x0030, 63, 0, R, "String containing the current GIT TAG"),
    field("GIT_COMMIT_NUMBER", 0x0040, 31, 0, R, "Number of GIT commits after current GIT_TAG"),
    field("GIT_HASH", 0x0050, 31, 0, R, "Short GIT hash (32 bit)"),
    field("STATUS_LEDS", 0x0060, 7, 0, RW, "Board GPIO Leds"),
    field("GENERIC_CONSTANTS_INTERRUPTS", 0x0070, 15, 8, R, "Number of Interrupts"),
    field("GENERIC_CONSTANTS_DESCRIPTORS", 0x0070, 7, 0, R, "Number of Descriptors"),
    field("CARD_TYPE", 0x0080, 63, 0, R, CARD_TYPE_DESCRIPTION),
    bit("PCIE_ENDPOINT", 0x0090, 0, R, "Indicator of the PCIe endpoint on RUR71x cards with two endpoints. 0 or 1"),
    field("NUMBER_OF_PCIE_ENDPOINTS", 0x00A0, 1, 0, R,
          "Number of PCIe endpoints on the card. The VCU128 cards have 2 endpoints"),
    bit("MMCM_MAIN_PLL_LOCK", 0x1300, 0, R, "Main MMCM PLL Lock Status"),
    trigger("I2C_WR_I2C_WREN", 0x1310, "Any write to this register triggers an I2C read or write sequence"),
    bit("I2C_WR_I2C_FULL", 0x1310, 25, R, "I2C FIFO full"),
    bit("I2C_WR_WRITE_2BYTES", 0x1310, 24, RW, "Write two bytes"),
    field("I2C_WR_DATA_BYTE2", 0x1310, 23, 16, RW, "Data byte 2"),
    field("I2C_WR_DATA_BYTE1", 0x1310, 15, 8, RW, "Data byte 1"),
    field("I2C_WR_SLAVE_ADDRESS", 0x1310, 7, 1, RW, "Slave address"),
    bit("I2C_WR_READ_NOT_WRITE", 0x1310, 0, RW, "READ/<o>WRITE</o>"),
    trigger("I2C_RD_I2C_RDEN", 0x1320, "Any write to this register pops the last I2C data from the FIFO"),
    bit("I2C_RD_I2C_EMPTY", 0x1320, 8, R, "I2C FIFO Empty"),
    field("I2C_RD_I2C_DOUT", 0x1320, 7, 0, R, "I2C READ Data"),
    field("FPGA_CORE_TEMP", 0x1330, 11, 0, R, FPGA_CORE_TEMP_DESCRIPTION),
    field("FPGA_CORE_VCCINT", 0x1340, 11, 0, R, "XADC voltage measurement VCCINT = (FPGA_CORE_VCCINT *3.0)/4096"),
    field("FPGA_CORE_VCCAUX", 0x1350, 11, 0, R, "XADC voltage measurement VCCAUX = (FPGA_CORE_VCCAUX *3.0)/4096"),
    field("FPGA_CORE_VCCBRAM", 0x1360, 11, 0, R, "XADC voltage measurement VCCBRAM = (FPGA_CORE_VCCBRAM *3.0)/4096"),
    field("FPGA_DNA", 0x1370, 63, 0, R, "Unique identifier of the FPGA", 3),
    trigger("INT_TEST_TRIGGER", 0x1800, "Fire a test MSIx interrupt set in IRQ"),
    field("INT_TEST_IRQ", 0x1800, 3, 0, RW,
          "Set this field to a value equal to the MSIX interrupt to be fired. The write triggers the interrupt "
          "immediately."),
    trigger("DMA_BUSY_STATUS_CLEAR_LATCH", 0x1810, "Any write to this register clears TOHOST_BUSY_LATCHED"),
    bit("DMA_BUSY_STATUS_ENABLE", 0x1810, 4, RW, "Enable the DMA buffer on the server as a source of busy"),
    bit("DMA_BUSY_STATUS_TOHOST_BUSY_LATCHED", 0x1810, 3, R,
        "A tohost descriptor has passed BUSY_THRESHOLD_ASSERT in the past, busy flag was set"),
    bit("DMA_BUSY_STATUS_FROMHOST_BUSY_LATCHED", 0x1810, 2, R,
        "A fromhost descriptor has passed BUSY_THRESHOLD_ASSERT in the past, busy flag was set"),
    bit("DMA_BUSY_STATUS_FROMHOST_BUSY", 0x1810, 1, R,
        "A fromhost descriptor passed BUSY_THRESHOLD_ASSERT, busy flag set"),
    bit("DMA_BUSY_STATUS_TOHOST_BUSY", 0x1810, 0, R, "A tohost descriptor passed BUSY_THRESHOLD_ASSERT, busy flag set"),
    bit("WISHBONE_CONTROL_WRITE_NOT_READ", 0x2000, 32, RW, "wishbone write command wishbone read command"),
    field("WISHBONE_CONTROL_ADDRESS", 0x2000, 31, 0, RW, "Slave address for Wishbone bus"),
    trigger("WISHBONE_WRITE_WRITE_ENABLE", 0x2010,
            "Any write to this register triggers a write to the Tavlor to Wishbone fifo"),
    bit("WISHBONE_WRITE_FULL", 0x2010, 32, R, "Wishbone"),
    field("WISHBONE_WRITE_DATA", 0x2010, 31, 0, RW, "Wishbone"),
    trigger("WISHBONE_READ_READ_ENABLE", 0x2020,
            "Any write to this register triggers a read from the Wishbone to Tavlor fifo"),
    bit("WISHBONE_READ_TRIGGER", 0x2020, 33, RW, "Dummy write bitfield to issue a trigger to READ_ENABLE"),
    bit("WISHBONE_READ_EMPTY", 0x2020, 32, R, "Indicates that the Wishbone to Tavlor fifo is empty"),
    field("WISHBONE_READ_DATA", 0x2020, 31, 0, R, "Wishbone read data"),
    bit("WISHBONE_STATUS_INT", 0x2030, 4, R, "interrupt"),
    bit("WISHBONE_STATUS_RETRY", 0x2030, 3, R, "Interface is not ready to accept data cycle should be retried"),
    bit("WISHBONE_STATUS_STALL", 0x2030, 2, R,
        "When pipelined mode slave can't accept additional transactions in its queue"),
    bit("WISHBONE_STATUS_ACKNOWLEDGE", 0x2030, 1, R, "Indicates the termination of a normal bus cycle"),
    bit("WISHBONE_STATUS_ERROR", 0x2030, 0, R, "Address not mapped by the crossbar"),
    field("LOOPBACK", 0x3000, 7, 0, RW, LOOPBACK_DESCRIPTION),
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};

// Brings a user's spelling to the form of the tables: "i2c-wr-data-byte1" becomes
// "I2C_WR_DATA_BYTE1". Other characters, blanks included, stay as they are and make a later lookup
// fail.
std::string RegisterMap::normalise(const char* name)
{
    std::string copy = name != nullptr ? name : "";
    for (char& c : copy) {
        // A plain char above 0x7F may be negative, and toupper is undefined for negative values
        // other than EOF, hence the cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c == '-') {
            c = '_';
        }
    }
    return copy;
}

// Compares whole names, so the prefix "I2C" finds nothing, and a null or empty name runs to the
// end and gives null. The result points into the constant table, so the caller must not free it.
const regmap_register_entry_t* RegisterMap::find_register(const char* name)
{
    const std::string wanted = normalise(name);
    for (const regmap_register_entry_t* e = regmap_bar2_registers; e->name != nullptr; ++e) {
        if (wanted == e->name) {
            return e;
        }
    }
    return nullptr;
}

// Same search over the field table: "int-test-irq" gives the row with mask 0xF, while "INT_TEST"
// gives null because that register has only suffixed fields.
const regmap_bitfield_entry_t* RegisterMap::find_bitfield(const char* name)
{
    const std::string wanted = normalise(name);
    for (const regmap_bitfield_entry_t* e = regmap_bar2_bitfields; e->name != nullptr; ++e) {
        if (wanted == e->name) {
            return e;
        }
    }
    return nullptr;
}

// Lists prefix matches first, in table order, then matches further in. For "busy" the first pass
// finds nothing, and the second adds the six DMA_BUSY_STATUS fields if search_inside is set.
std::string RegisterMap::bitfield_options(const char* name, bool search_inside)
{
    const std::string wanted = normalise(name);
    std::string options;
    // Without this check an empty or null name would match every row, since comparing zero
    // characters counts as equal.
    if (wanted.size() < 2) {
        return options;
    }
    for (const regmap_bitfield_entry_t* e = regmap_bar2_bitfields; e->name != nullptr; ++e) {
        // A table name shorter than the wanted text differs at its terminator, so the comparison
        // ends there.
        if (std::strncmp(e->name, wanted.c_str(), wanted.size()) == 0) {
            options += "  " + std::string(e->name) + "\n";
        }
    }
    if (search_inside) {
        for (const regmap_bitfield_entry_t* e = regmap_bar2_bitfields; e->name != nullptr; ++e) {
            const char* hit = std::strstr(e->name, wanted.c_str());
            // A hit at the start means the first pass has already listed the row. Skipping it
            // keeps I2C_WR_I2C_FULL to one line for "I2C", although it holds that text twice.
            if (hit != nullptr && hit != e->name) {
                options += "  " + std::string(e->name) + "\n";
            }
        }
    }
    return options;
}
