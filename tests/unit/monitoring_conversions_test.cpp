/*
 * Checks the monitoring conversions as plain functions, raw codes in and floats or integers out,
 * with no card opened. The later tests pin the name and shunt tables, which share one index per
 * device, and the starting state and copying of the snapshot record.
 */
#include <gtest/gtest.h>

#include "card/MonitoringData.h"

namespace {

struct FloatCase {
    uint64_t raw;
    double expected;
};

TEST(MonitoringConversions, FpgaTemperatureAndSupplies)
{
    const FloatCase temperatures[] = {
        {0, -273.15},
        {2048, 2048 * 503.975 / 4096 - 273.15},
        {4095, 4095 * 503.975 / 4096 - 273.15},
    };
    for (const FloatCase& c : temperatures) {
        EXPECT_FLOAT_EQ(MonitoringData::fpga_temperature(c.raw), static_cast<float>(c.expected)) << c.raw;
    }
    // A literal apart from the formula: 2048 * 503.975 / 4096 is 251.9875, less 273.15 gives
    // -21.1625.
    EXPECT_NEAR(MonitoringData::fpga_temperature(2048), -21.16, 0.01);

    const FloatCase supplies[] = {{0, 0.0}, {1365, 1365 * 3.0 / 4096}, {4096, 3.0}};
    for (const FloatCase& c : supplies) {
        EXPECT_FLOAT_EQ(MonitoringData::fpga_supply(c.raw), static_cast<float>(c.expected)) << c.raw;
    }
    EXPECT_NEAR(MonitoringData::fpga_supply(1365), 0.9998, 0.0001);
}

TEST(MonitoringConversions, LtcCodeDropsTheTwoTopBits)
{
    // The low six bits of the high byte go above the low byte, so 0xC0, 0x00 gives 0 and 0x12,
    // 0x34 stays 0x1234.
    const struct {
        uint8_t high;
        uint8_t low;
        unsigned code;
    } cases[] = {{0xFF, 0xFF, 0x3FFF}, {0xC0, 0x00, 0}, {0x12, 0x34, 0x1234}, {0x00, 0xFF, 0xFF}};
    for (const auto& c : cases) {
        EXPECT_EQ(MonitoringData::ltc_code(c.high, c.low), c.code);
    }
}

TEST(MonitoringConversions, Tmp435FractionUsesTheUpperNibble)
{
    // The nibble counts steps of 625: 0xF0 gives 15 * 625 = 9375.
    const struct {
        uint8_t byte;
        int32_t fraction;
    } cases[] = {{0xF0, 9375}, {0x0F, 0}, {0x10, 625}, {0xFF, 9375}};
    for (const auto& c : cases) {
        EXPECT_EQ(MonitoringData::tmp435_fraction(c.byte), c.fraction) << int(c.byte);
    }
}

TEST(MonitoringNames, TablesMatchTheDeviceNames)
{
    ASSERT_EQ(INA226_NAMES.size(), 10u);
    ASSERT_EQ(TMP435_NAMES.size(), 7u);
    EXPECT_EQ(INA226_NAMES.front(), "POWER_12P0V");
    EXPECT_EQ(INA226_NAMES.back(), "POWER_SYS38");
    EXPECT_EQ(TMP435_NAMES.back(), "TEMP_LTM4642");
    EXPECT_FLOAT_EQ(INA226_RSHUNT[0], 1.5f);
    EXPECT_FLOAT_EQ(INA226_RSHUNT[1], 0.25f);
    for (int i = 2; i < INA226_COUNT; ++i) {
        EXPECT_FLOAT_EQ(INA226_RSHUNT[i], 1.0f);
    }
    EXPECT_STREQ(LTC_NAMES[0], "LTC2991-1");
    EXPECT_STREQ(LTC_NAMES[1], "LTC2991-2");
    EXPECT_EQ(FF_NAMES.size(), 5u);
    EXPECT_EQ(MINIPOD_CNT, 8);
}

TEST(MonitoringRecord, StartsEmptyAndCopiesDeeply)
{
    // Declared without braces, so the zeros below must come from the record's own initialisers.
    monitoring_data_t data;
    EXPECT_TRUE(data.ltc1.name.empty());
    EXPECT_TRUE(data.ina226[9].name.empty());
    EXPECT_EQ(data.fpga_dna, 0u);
    EXPECT_EQ(data.tmp435[0].status, 0);
    data.ina226[0].name = "POWER_12P0V";
    monitoring_data_t copy = data;
    data.ina226[0].name.clear();
    EXPECT_EQ(copy.ina226[0].name, "POWER_12P0V");
}

}  // namespace
