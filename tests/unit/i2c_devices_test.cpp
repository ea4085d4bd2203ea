/*
 * Checks which device table and switch addresses a card type selects, and how a device string
 * becomes switch masks and a 7-bit address. The table tests call table_for and switch_addresses;
 * the string tests go through parse_address_string, which takes either a name from the table or a
 * port form such as "3:0x50". No card is opened: the tests compare return values and output bytes
 * only.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card/I2cDevices.h"

namespace {

// A table carries no length: the entry with a null name ends it and is not counted, so a table
// without that entry would be read past its end.
size_t table_size(const i2c_device_entry_t* table)
{
    size_t n = 0;
    while (table[n].name != nullptr) {
        ++n;
    }
    return n;
}

struct TableCase {
    uint32_t card_type;
    const i2c_device_entry_t* table;
    size_t size;
    int switches;
    uint8_t switch_addresses[3];
};

TEST(I2cDeviceTables, ChosenByCardTypeWithTheirSwitches)
{
    const TableCase cases[] = {
        {709, i2c_devices_DEZ_709, 16, 2, {0x74, 0x75, 0}},
        {710, i2c_devices_DEZ_710, 13, 1, {0x70, 0, 0}},
        {711, i2c_devices_DEZ_711, 14, 1, {0x70, 0, 0}},
        {712, i2c_devices_DEZ_711, 14, 1, {0x70, 0, 0}},
        {128, i2c_devices_DEZ_128, 29, 3, {0x74, 0x75, 0x76}},
        {182, i2c_devices_DEZ_182, 35, 1, {0x77, 0, 0}},
        {105, nullptr, 0, 0, {0, 0, 0}},
        {0, nullptr, 0, 0, {0, 0, 0}},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.card_type);
        EXPECT_EQ(I2cDevices::table_for(c.card_type), c.table);
        if (c.table != nullptr) {
            EXPECT_EQ(table_size(c.table), c.size);
        }
        // Starting at 9 shows that unused slots are written too: 710 must give 0x70, 0, 0 and not
        // 0x70, 9, 9. The loop below relies on I2C_SWITCH_COUNT matching the three elements of
        // switch_addresses.
        uint8_t addresses[I2C_SWITCH_COUNT] = {9, 9, 9};
        EXPECT_EQ(I2cDevices::switch_addresses(c.card_type, addresses), c.switches);
        for (int i = 0; i < I2C_SWITCH_COUNT; ++i) {
            EXPECT_EQ(addresses[i], c.switch_addresses[i]);
        }
    }
}

TEST(I2cDeviceTables, EveryAddressFitsSevenBits)
{
    for (const i2c_device_entry_t* table :
         {i2c_devices_DEZ_709, i2c_devices_DEZ_710, i2c_devices_DEZ_711, i2c_devices_DEZ_128, i2c_devices_DEZ_182}) {
        for (const i2c_device_entry_t* e = table; e->name != nullptr; ++e) {
            EXPECT_LE(e->address, I2C_MAX_ADDRESS) << e->name;
            EXPECT_NE(e->model, nullptr) << e->name;
        }
    }
}

// The switch fields are masks with one bit per port, so port 3 is 1 << 3 = 0x08. A failed parse
// must leave zero in all four outputs.
struct ParseCase {
    uint32_t card_type;
    const char* device;
    int status;
    uint8_t switch1;
    uint8_t switch2;
    uint8_t switch3;
    uint8_t address;
};

TEST(I2cDeviceStrings, ResolveByNameOrPortAndAddress)
{
    // Names ignore case but must otherwise match exactly, so SFP4-2 resolves and sfp1_1 does not.
    // Numbers follow C prefixes: 80 is decimal, 0x50 is hexadecimal, and 080 fails because 8 is no
    // octal digit. With two colons, the first two parts are ports on switches 1 and 2: 1:2:0x50
    // gives 0x02, 0x04 and 0x50. Type 105 has no table, and even the numeric form is refused
    // there.
    const ParseCase cases[] = {
        {709, "sfp1-1", I2C_PARSE_OK, 0x10, 0x01, 0, 0x50},
        {709, "SFP4-2", I2C_PARSE_OK, 0x10, 0x08, 0, 0x51},
        {709, "sfp1_1", I2C_PARSE_UNKNOWN, 0, 0, 0, 0},
        {711, "1st tx", I2C_PARSE_OK, 0x08, 0, 0, 0x2C},
        {712, "ltc2991-2", I2C_PARSE_OK, 0x02, 0, 0, 0x49},
        {128, "pmbus_mgtavcc", I2C_PARSE_OK, 0, 0x01, 0, 0x46},
        {128, "QSFP4_I2C", I2C_PARSE_OK, 0, 0, 0x80, 0x50},
        {182, "temp_ltm4642", I2C_PARSE_OK, 0x02, 0, 0, 0x4E},
        {182, "3:0x50", I2C_PARSE_OK, 0x08, 0, 0, 0x50},
        {182, "1:2:0x50", I2C_PARSE_OK, 0x02, 0x04, 0, 0x50},
        {182, "0:7:0x7f", I2C_PARSE_OK, 0x01, 0x80, 0, 0x7F},
        {182, "010:0", I2C_PARSE_OK, 0, 0, 0, 0},
        {182, "7:80", I2C_PARSE_OK, 0x80, 0, 0, 80},
        {182, "0x3:080", I2C_PARSE_BAD_ADDRESS, 0, 0, 0, 0},
        {182, "x:0x50", I2C_PARSE_BAD_PORT, 0, 0, 0, 0},
        {182, "3:0x50z", I2C_PARSE_BAD_ADDRESS, 0, 0, 0, 0},
        {182, "1:x:0x50", I2C_PARSE_BAD_PORT, 0, 0, 0, 0},
        {182, "1:2:3:4", I2C_PARSE_BAD_ADDRESS, 0, 0, 0, 0},
        {182, ":0x50", I2C_PARSE_BAD_PORT, 0, 0, 0, 0},
        {182, "3:", I2C_PARSE_BAD_ADDRESS, 0, 0, 0, 0},
        {182, "3:0x80", I2C_PARSE_BAD_ADDRESS, 0, 0, 0, 0},
        {182, "3:0x150", I2C_PARSE_BAD_ADDRESS, 0, 0, 0, 0},
        {182, "3:-1", I2C_PARSE_BAD_ADDRESS, 0, 0, 0, 0},
        {182, "no_such_device", I2C_PARSE_UNKNOWN, 0, 0, 0, 0},
        {182, "", I2C_PARSE_UNKNOWN, 0, 0, 0, 0},
        {182, nullptr, I2C_PARSE_UNKNOWN, 0, 0, 0, 0},
        {105, "3:0x50", I2C_PARSE_NO_TABLE, 0, 0, 0, 0},
        {105, "SFP1-1", I2C_PARSE_NO_TABLE, 0, 0, 0, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.card_type) + " " + (c.device != nullptr ? c.device : "(null)"));
        // No row expects 0xEE, so an output the parser leaves untouched fails the comparison, on
        // error paths too.
        uint8_t s1 = 0xEE;
        uint8_t s2 = 0xEE;
        uint8_t s3 = 0xEE;
        uint8_t address = 0xEE;
        EXPECT_EQ(I2cDevices::parse_address_string(c.card_type, c.device, &s1, &s2, &s3, &address), c.status);
        EXPECT_EQ(s1, c.switch1);
        EXPECT_EQ(s2, c.switch2);
        EXPECT_EQ(s3, c.switch3);
        EXPECT_EQ(address, c.address);
    }
}

TEST(I2cDeviceStrings, PortsBeyondTheSwitchLeaveItClosed)
{
    // Ports outside 0 to 7, even one too large for any integer type, are not parse errors: they
    // select nothing, and the address is still taken.
    for (const char* device : {"8:0x50", "64:0x50", "99999999999999999999999:0x50", "-1:0x50"}) {
        uint8_t s1 = 0xEE;
        uint8_t s2 = 0xEE;
        uint8_t s3 = 0xEE;
        uint8_t address = 0;
        EXPECT_EQ(I2cDevices::parse_address_string(182, device, &s1, &s2, &s3, &address), I2C_PARSE_OK) << device;
        EXPECT_EQ(s1, 0) << device;
        EXPECT_EQ(address, 0x50) << device;
    }
}

TEST(I2cDeviceStrings, HostileStringsAreRefusedWithoutOverrun)
{
    // These strings own the memory behind the c_str() pointers in the array below, so they must
    // stay alive and unmodified until the loop ends.
    const std::string huge_name(1 << 20, 'S');
    const std::string huge_port = std::string(1 << 16, '1') + ":0x50";
    const std::string bytes = "\xff\x80:\xfe";
    const std::string colons(4096, ':');
    const ParseCase expected[] = {
        {182, huge_name.c_str(), I2C_PARSE_UNKNOWN, 0, 0, 0, 0},
        {182, huge_port.c_str(), I2C_PARSE_OK, 0, 0, 0, 0x50},
        {182, bytes.c_str(), I2C_PARSE_BAD_PORT, 0, 0, 0, 0},
        {182, colons.c_str(), I2C_PARSE_BAD_PORT, 0, 0, 0, 0},
    };
    for (const ParseCase& c : expected) {
        uint8_t s1 = 0;
        uint8_t s2 = 0;
        uint8_t s3 = 0;
        uint8_t address = 0;
        EXPECT_EQ(I2cDevices::parse_address_string(c.card_type, c.device, &s1, &s2, &s3, &address), c.status);
        EXPECT_EQ(address, c.address);
    }
}

}  // namespace
