#include "card/I2cDevices.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

// In all these tables the number after the two strings is the device address, and the last three
// are the masks for switches 1 to 3, each either 0 or a single bit. Names must be upper case,
// because the parser raises its input before comparing. The row with a null name ends the search
// and must stay last. Here the SFP rows need two switches: all have 0x10 on the first, and the
// second picks the module, so 0x50 can occur four times.
const i2c_device_entry_t i2c_devices_DEZ_709[] = {
    {"USR_CLK", "SI570", 0x5D, 0x01, 0x00, 0x00},
    {"ADN2814", "ADN2814", 0x40, 0x02, 0x00, 0x00},
    {"SI5345", "SI5345", 0x68, 0x02, 0x00, 0x00},
    {"FMC_TEMP_SENSOR", "TC74 (on CRORC TEST FMC)", 0x4A, 0x02, 0x00, 0x00},
    {"ID_EEPROM", "M24C08-WDW6TP", 0x54, 0x08, 0x00, 0x00},
    {"SFP1-1", "AFBR-709SMZ (Conven Mem)", 0x50, 0x10, 0x01, 0x00},
    {"SFP1-2", "AFBR-709SMZ (Enhan Mem)", 0x51, 0x10, 0x01, 0x00},
    {"SFP2-1", "AFBR-709SMZ (Conven Mem)", 0x50, 0x10, 0x02, 0x00},
    {"SFP2-2", "AFBR-709SMZ (Enhan Mem)", 0x51, 0x10, 0x02, 0x00},
    {"SFP3-1", "AFBR-709SMZ (Conven Mem)", 0x50, 0x10, 0x04, 0x00},
    {"SFP3-2", "AFBR-709SMZ (Enhan Mem)", 0x51, 0x10, 0x04, 0x00},
    {"SFP4-1", "AFBR-709SMZ (Conven Mem)", 0x50, 0x10, 0x08, 0x00},
    {"SFP4-2", "AFBR-709SMZ (Enhan Mem)", 0x51, 0x10, 0x08, 0x00},
    {"DDR3-1", "SRAM-MT8KTF51264HZ", 0x51, 0x40, 0x00, 0x00},
    {"DDR3-2", "SRAM-MT8KTF51264HZ", 0x52, 0x40, 0x00, 0x00},
    {"SI5324", "SI5324", 0x68, 0x80, 0x00, 0x00},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// One switch serves this card, so only the first mask is used. The four clocks share address 0x6E
// and differ only by channel: masks 0x01, 0x02, 0x04 and 0x08 are channels 0 to 3.
const i2c_device_entry_t i2c_devices_DEZ_710[] = {
    {"CLOCK_RAM", "ICS8N4Q001L IDT", 0x6E, 0x01, 0x00, 0x00},
    {"CLOCK_SYS", "ICS8N4Q001L IDT", 0x6E, 0x02, 0x00, 0x00},
    {"CLOCK_CXP1", "IDT 8N3Q001", 0x6E, 0x04, 0x00, 0x00},
    {"CLOCK_CXP2", "IDT 8N3Q001", 0x6E, 0x08, 0x00, 0x00},
    {"ADN2814", "ADN2814 (on TTCfx FMC)", 0x40, 0x10, 0x00, 0x00},
    {"SI5345", "SI5345", 0x68, 0x10, 0x00, 0x00},
    {"FMC_TEMP_SENSOR", "TC74 (on CRORC TEST FMC)", 0x4A, 0x10, 0x00, 0x00},
    {"CXP1_TX", "AFBR-83PDZ", 0x50, 0x20, 0x00, 0x00},
    {"CXP1_RX", "AFBR-83PDZ", 0x54, 0x20, 0x00, 0x00},
    {"CXP2_TX", "AFBR-83PDZ", 0x50, 0x40, 0x00, 0x00},
    {"CXP2_RX", "AFBR-83PDZ", 0x54, 0x40, 0x00, 0x00},
    {"DDR3-1", "SRAM-MT16JTF25664HZ", 0x50, 0x80, 0x00, 0x00},
    {"DDR3-2", "SRAM-MT16JTF25664HZ", 0x51, 0x80, 0x00, 0x00},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// Serves card types 711 and 712 alike, so a change here affects both. The eight MiniPODs sit on
// one channel, mask 0x08, and are told apart by address alone, 0x2C to 0x33.
const i2c_device_entry_t i2c_devices_DEZ_711[] = {
    {"ADN2814", "ADN2814", 0x40, 0x02, 0x00, 0x00},
    {"SIS53154", "SI53154", 0x6B, 0x02, 0x00, 0x00},
    {"LTC2991-1", "LTC2991", 0x48, 0x02, 0x00, 0x00},
    {"LTC2991-2", "LTC2991", 0x49, 0x02, 0x00, 0x00},
    {"SI5345", "SI5345", 0x68, 0x04, 0x00, 0x00},
    {"IO_EXPANDER", "TCA6408A", 0x20, 0x04, 0x00, 0x00},
    {"1ST TX", "MiniPOD AFBR-814", 0x2C, 0x08, 0x00, 0x00},
    {"2ND TX", "MiniPOD AFBR-814", 0x2D, 0x08, 0x00, 0x00},
    {"3RD TX", "MiniPOD AFBR-814", 0x2E, 0x08, 0x00, 0x00},
    {"4TH TX", "MiniPOD AFBR-814", 0x2F, 0x08, 0x00, 0x00},
    {"1ST RX", "MiniPOD AFBR-824", 0x30, 0x08, 0x00, 0x00},
    {"2ND RX", "MiniPOD AFBR-824", 0x31, 0x08, 0x00, 0x00},
    {"3RD RX", "MiniPOD AFBR-824", 0x32, 0x08, 0x00, 0x00},
    {"4TH RX", "MiniPOD AFBR-824", 0x33, 0x08, 0x00, 0x00},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// The only table that uses the third mask. A row sets a bit in at most one of the three masks;
// IO_EXPANDER sets none. The four QSFP_I2C rows share address 0x50 and are separated by the third
// mask, which the parser can fill only from a name.
const i2c_device_entry_t i2c_devices_DEZ_128[] = {
    {"IO_EXPANDER", "TCA6416A", 0x20, 0x00, 0x00, 0x00},
    {"PMBUS_VCCINT", "INA226", 0x40, 0x00, 0x01, 0x00},
    {"PMBUS_VCCBRAM", "INA226", 0x41, 0x00, 0x01, 0x00},
    {"PMBUS_VCCVCC1V8", "INA226", 0x42, 0x00, 0x01, 0x00},
    {"PMBUS_MGTAVCC", "INA226", 0x46, 0x00, 0x01, 0x00},
    {"PMBUS_MGTAVTT", "INA226", 0x47, 0x00, 0x01, 0x00},
    {"PMBUS_MGTAVCC", "INA226", 0x48, 0x00, 0x01, 0x00},
    {"PMBUS_VCCHBM", "INA226", 0x4C, 0x00, 0x01, 0x00},
    {"PMBUS_VCCAUX_HBM", "INA226", 0x4D, 0x00, 0x01, 0x00},
    {"MAIN_PMBUS_SYS1V8", "ISL91211", 0x60, 0x00, 0x04, 0x00},
    {"MAIN_PMBUS_UTIL_1V35", "ISL91302", 0x61, 0x00, 0x04, 0x00},
    {"MAIN_PMBUS_QDR_1V3", "ISL91302", 0x62, 0x00, 0x04, 0x00},
    {"MAIN_PMBUS_VCC_VADJ", "ISL91302", 0x63, 0x00, 0x04, 0x00},
    {"MAIN_PMBUS_VDDQ", "ISL91302", 0x64, 0x00, 0x04, 0x00},
    {"MAIN_PMBUS_VCCINT", "ISL68127", 0x65, 0x00, 0x04, 0x00},
    {"MAIN_PMBUS_VCCHBM", "ISL68301", 0x68, 0x00, 0x04, 0x00},
    {"MAIN_PMBUS_MGTAVTT", "ISL68301", 0x69, 0x00, 0x04, 0x00},
    {"MAIN_PMBUS_UTIL_3V3", "ISL68301", 0x6A, 0x00, 0x04, 0x00},
    {"MAIN_PMBUS_UTIL_5V0", "ISL68301", 0x6B, 0x00, 0x04, 0x00},
    {"IIC_EEPROM", "M24C08", 0x54, 0x01, 0x00, 0x00},
    {"SI5328", "SI5328", 0x68, 0x02, 0x00, 0x00},
    {"QSFP1_SI570", "SI570", 0x5D, 0x08, 0x00, 0x00},
    {"QSFP2_SI570", "SI570", 0x5D, 0x10, 0x00, 0x00},
    {"QSFP3_SI570", "SI570", 0x5D, 0x20, 0x00, 0x00},
    {"QSFP4_SI570", "SI570", 0x5D, 0x40, 0x00, 0x00},
    {"QSFP1_I2C", "QSFP", 0x50, 0x00, 0x00, 0x10},
    {"QSFP2_I2C", "QSFP", 0x50, 0x00, 0x00, 0x20},
    {"QSFP3_I2C", "QSFP", 0x50, 0x00, 0x00, 0x40},
    {"QSFP4_I2C", "QSFP", 0x50, 0x00, 0x00, 0x80},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// Addresses repeat across channels, so neither mask nor address identifies a device alone: 0x48 is
// POWER_SYS33 under mask 0x01 and TEMP_MGTAVCC under mask 0x02.
const i2c_device_entry_t i2c_devices_DEZ_182[] = {
    {"POWER_12P0V", "INA226", 0x40, 0x01, 0x00, 0x00},
    {"POWER_VCCINT", "INA226", 0x41, 0x01, 0x00, 0x00},
    {"POWER_MGTAVCC", "INA226", 0x42, 0x01, 0x00, 0x00},
    {"POWER_MGTAVTT", "INA226", 0x43, 0x01, 0x00, 0x00},
    {"POWER_SYS12", "INA226", 0x44, 0x01, 0x00, 0x00},
    {"POWER_SYS15", "INA226", 0x45, 0x01, 0x00, 0x00},
    {"POWER_SYS18", "INA226", 0x46, 0x01, 0x00, 0x00},
    {"POWER_SYS25", "INA226", 0x47, 0x01, 0x00, 0x00},
    {"POWER_SYS33", "INA226", 0x48, 0x01, 0x00, 0x00},
    {"POWER_SYS38", "INA226", 0x49, 0x01, 0x00, 0x00},
    {"TEMP_MGTAVCC", "TMP435", 0x48, 0x02, 0x00, 0x00},
    {"TEMP_MGTAVTT", "TMP435", 0x49, 0x02, 0x00, 0x00},
    {"TEMP_SYS12", "TMP435", 0x4A, 0x02, 0x00, 0x00},
    {"TEMP_SYS15", "TMP435", 0x4B, 0x02, 0x00, 0x00},
    {"TEMP_SYS18", "TMP435", 0x4C, 0x02, 0x00, 0x00},
    {"TEMP_SYS33", "TMP435", 0x4D, 0x02, 0x00, 0x00},
    {"TEMP_LTM4642", "TMP435", 0x4E, 0x02, 0x00, 0x00},
    {"SI570_200MHZ_SYS", "SI570", 0x60, 0x04, 0x00, 0x00},
    {"SI570_40MHZ_5345A", "SI570", 0x60, 0x08, 0x00, 0x00},
    {"SI570_100MHZ_SYS", "SI570", 0x55, 0x08, 0x00, 0x00},
    {"SI570_40MHZ_5345B", "SI570", 0x60, 0x10, 0x00, 0x00},
    {"SI570_240MHZ_LTI", "SI570", 0x60, 0x20, 0x00, 0x00},
    {"SI570_322MHZ_100GBE", "SI570", 0x60, 0x40, 0x00, 0x00},
    {"SI570_30MHZ_VERSAL", "SI570", 0x5D, 0x80, 0x00, 0x00},
    {"SI5345A", "SI5345", 0x68, 0x80, 0x00, 0x00},
    {"SI5345B", "SI5345", 0x69, 0x80, 0x00, 0x00},
    {"SI5345A_BETA", "SI5345", 0x7C, 0x80, 0x00, 0x00},
    {"SI5345B_BETA", "SI5345", 0x7D, 0x80, 0x00, 0x00},
    {"IO_EXPANDER_A", "TCA6424", 0x22, 0x80, 0x00, 0x00},
    {"IO_EXPANDER_B", "TCA6424", 0x23, 0x80, 0x00, 0x00},
    {"FIREFLY_TX1_ZODO", "FIREFLY-TX", 0x50, 0x10, 0x00, 0x00},
    {"FIREFLY_RX1_ZODO", "FIREFLY-RX", 0x54, 0x10, 0x00, 0x00},
    {"FIREFLY_TX2_ZODO", "FIREFLY-TX", 0x50, 0x20, 0x00, 0x00},
    {"FIREFLY_RX2_ZODO", "FIREFLY-RX", 0x54, 0x20, 0x00, 0x00},
    {"FIREFLY_TXRX", "FIREFLY-TXRX", 0x50, 0x40, 0x00, 0x00},
    {nullptr, nullptr, 0, 0, 0, 0},
};

namespace {

// One channel for each bit of the mask byte; a larger bound would let the shift in switch_byte run
// past what uint8_t holds.
constexpr unsigned SWITCH_CHANNELS = 8;

// Reads one base-0 number starting at text; a number must have at least one
// digit, so an empty port or address does not silently mean 0.
bool read_number(const char* text, unsigned long* value, const char** end)
{
    // Base 0 lets the prefix choose the base: "0x10" is 16, "10" is ten and "010" is 8. Parsing
    // stops at the first character that does not fit, so callers must check where it ended.
    char* stop = nullptr;
    *value = std::strtoul(text, &stop, 0);
    *end = stop;
    return stop != text;
}

// Turns a channel number into its one-bit mask: port 4 gives 0x10. A port of 8 or more gives 0,
// the value the tables use for a switch with no channel selected, and is not reported as an error.
uint8_t switch_byte(unsigned long port)
{
    return port < SWITCH_CHANNELS ? static_cast<uint8_t>(1u << port) : 0;
}

}  // namespace

// The result points to static data that the caller must not free, or is null for an unknown card
// type. A type added here needs a case in switch_addresses too.
const i2c_device_entry_t* I2cDevices::table_for(uint32_t card_type)
{
    switch (card_type) {
    case 709:
        return i2c_devices_DEZ_709;
    case 710:
        return i2c_devices_DEZ_710;
    case 711:
    case 712:
        return i2c_devices_DEZ_711;
    case 128:
        return i2c_devices_DEZ_128;
    case 182:
        return i2c_devices_DEZ_182;
    default:
        return nullptr;
    }
}

// Returns how many leading entries are valid, 0 for an unknown card type; the rest stay 0. The
// count matches the masks in use: tables of cards with one switch fill only the first mask, 709
// fills two and 128 three.
int I2cDevices::switch_addresses(uint32_t card_type, uint8_t (&addresses)[I2C_SWITCH_COUNT])
{
    addresses[0] = addresses[1] = addresses[2] = 0;
    switch (card_type) {
    case 710:
    case 711:
    case 712:
        addresses[0] = 0x70;
        return 1;
    case 709:
        addresses[0] = 0x74;
        addresses[1] = 0x75;
        return 2;
    case 128:
        addresses[0] = 0x74;
        addresses[1] = 0x75;
        addresses[2] = 0x76;
        return 3;
    case 182:
        addresses[0] = 0x77;
        return 1;
    default:
        return 0;
    }
}

// Accepts a device name in any case, "port:address" or "port1:port2:address". On card 709,
// "sfp2-1" and "4:1:0x50" both give masks 0x10, 0x02 and 0 with address 0x50. The outputs are
// cleared first and filled only on success, so every failure leaves them 0. All four output
// pointers must be valid.
int I2cDevices::parse_address_string(uint32_t card_type, const char* device, uint8_t* switch1, uint8_t* switch2,
                                     uint8_t* switch3, uint8_t* address)
{
    *switch1 = *switch2 = *switch3 = *address = 0;
    const i2c_device_entry_t* table = table_for(card_type);
    if (table == nullptr) {
        return I2C_PARSE_NO_TABLE;
    }
    // Building a std::string from a null pointer is undefined, as is strchr on one, so null is
    // replaced before either.
    const char* text = device != nullptr ? device : "";
    std::string upper = text;
    for (char& c : upper) {
        // toupper is undefined for negative values other than EOF, which a plain char may hold;
        // hence the cast to unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const i2c_device_entry_t* e = table; e->name != nullptr; ++e) {
        // The whole name has to match, and the first matching row wins.
        if (upper == e->name) {
            *switch1 = e->switch1;
            *switch2 = e->switch2;
            *switch3 = e->switch3;
            *address = e->address;
            return I2C_PARSE_OK;
        }
    }

    // The numeric form is read from text, not from the upper-case copy: the end pointers are
    // compared with the colon pointers, so all must point into the same buffer.
    const char* first_colon = std::strchr(text, ':');
    if (first_colon == nullptr) {
        return I2C_PARSE_UNKNOWN;
    }
    const char* second_colon = std::strchr(first_colon + 1, ':');
    unsigned long port1 = 0;
    const char* end = nullptr;
    // The number must reach exactly to the colon, so "4x:0x50" is refused as a bad port rather
    // than read as 4.
    if (!read_number(text, &port1, &end) || end != first_colon) {
        return I2C_PARSE_BAD_PORT;
    }
    const char* address_text = first_colon + 1;
    unsigned long port2 = 0;
    if (second_colon != nullptr) {
        if (!read_number(first_colon + 1, &port2, &end) || end != second_colon) {
            return I2C_PARSE_BAD_PORT;
        }
        // Only two colons are looked for. With a third, as in "1:2:3:0x50", the address number
        // stops at the colon after 3 and the text is refused as a bad address.
        address_text = second_colon + 1;
    }
    unsigned long number = 0;
    // An address above seven bits would spill into the register byte of the
    // command word, so it is refused instead of cut to its low byte.
    if (!read_number(address_text, &number, &end) || *end != '\0' || number > I2C_MAX_ADDRESS) {
        return I2C_PARSE_BAD_ADDRESS;
    }
    *switch1 = switch_byte(port1);
    // With a single port the second mask keeps its 0. The numeric form never sets the third.
    if (second_colon != nullptr) {
        *switch2 = switch_byte(port2);
    }
    *address = static_cast<uint8_t>(number);
    return I2C_PARSE_OK;
}
