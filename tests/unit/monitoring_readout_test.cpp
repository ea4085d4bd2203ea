/*
 * Runs get_monitoring_data against the emulated card and checks the decoded snapshot and, for the
 * board monitors, the I2C commands it took. A test prepares emulated registers or absent devices,
 * opens a card type and reads with a mask that picks the FPGA or board group. The card type
 * decides which board monitors are walked: LTC on 711 and 712, INA226 and TMP435 on 182. I2C state
 * set before open is still in force at the read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "card/MonitoringData.h"
#include "tests/unit/regs_card_fixture.h"

namespace {

using MonitoringReadout = RegsCardFixture;

// Value of one LTC code step; the full code 16383 comes to about 4.9998.
constexpr double K = 0.00030518;
// Divisor for channels scaled up after K: code 1581 gives 1581 * K / D, about 12.0.
constexpr double D = 0.040215;

struct FpgaCase {
    uint64_t temperature;
    uint64_t supply;
    float expected_temperature;
    float expected_supply;
};

TEST_F(MonitoringReadout, FpgaGroupConvertsTheWholeWords)
{
    // The last row exceeds 12 bits: a reader that masked the words to 12 bits would return -273.15
    // and 0 instead of about 7790.45 and 3.0.
    const FpgaCase cases[] = {
        {0, 0, -273.15f, 0.0f},
        {2048, 1365, static_cast<float>(2048 * 503.975 / 4096 - 273.15), static_cast<float>(1365 * 3.0 / 4096)},
        {0x10000, 0x1000, static_cast<float>(65536 * 503.975 / 4096 - 273.15), 3.0f},
    };
    for (uint32_t card_type : {105u, 182u}) {
        open(card_type);
        for (const FpgaCase& c : cases) {
            SCOPED_TRACE(c.temperature);
            poke(0x1330, c.temperature);
            poke(0x1340, c.supply);
            poke(0x1350, c.supply);
            poke(0x1360, c.supply);
            poke(0x1370, 0xFEDCBA9876543210ull);
            const monitoring_data_t data = card.get_monitoring_data(MONITOR_MASK_FPGA);
            EXPECT_FLOAT_EQ(data.fpga_core_temp, c.expected_temperature);
            EXPECT_FLOAT_EQ(data.fpga_core_vccint, c.expected_supply);
            EXPECT_FLOAT_EQ(data.fpga_core_vccaux, c.expected_supply);
            EXPECT_FLOAT_EQ(data.fpga_core_vccbram, c.expected_supply);
            EXPECT_EQ(data.fpga_dna, 0xFEDCBA9876543210ull);
            EXPECT_FLOAT_EQ(card.fpga_temperature(), c.expected_temperature);
        }
        EXPECT_NEAR(MonitoringData::fpga_temperature(2048), -21.16, 0.01);
        EXPECT_EQ(card.fpga_fanspeed(), 0);
        EXPECT_TRUE(varek::emu::EmuI2c::commandsForTest().empty());
        card.card_close();
    }
}

TEST_F(MonitoringReadout, FpgaReadingsTakeEffectAtRegisterReset)
{
    open(712);
    // Set after open, so the reset below has to load these values. The three supplies get
    // different codes, which shows up a swap between them.
    varek::emu::EmuMonitor::setFpgaForTest({2048, 1365, 2457, 1000, 42});
    card.registers_reset();
    const monitoring_data_t data = card.get_monitoring_data(MONITOR_MASK_FPGA);
    EXPECT_NEAR(data.fpga_core_temp, -21.1625, 0.0001);
    EXPECT_FLOAT_EQ(data.fpga_core_vccint, static_cast<float>(1365 * 3.0 / 4096));
    EXPECT_FLOAT_EQ(data.fpga_core_vccaux, static_cast<float>(2457 * 3.0 / 4096));
    EXPECT_FLOAT_EQ(data.fpga_core_vccbram, static_cast<float>(1000 * 3.0 / 4096));
    EXPECT_EQ(data.fpga_dna, 42u);
    EXPECT_EQ(card.cfg_get_reg("CARD_TYPE"), 712u);
}

TEST_F(MonitoringReadout, MasksWithoutMonitorsReadNothing)
{
    // 0xFFFFFFFA sets every bit except 0 and 2, so the other mask bits must select nothing.
    const struct {
        uint32_t card_type;
        uint32_t mask;
    } cases[] = {{712, 0}, {182, 0}, {709, 4}, {710, 4}, {128, 4}, {105, 0xFFFFFFFA}, {712, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.card_type) + " mask " + std::to_string(c.mask));
        open(c.card_type);
        const monitoring_data_t data = card.get_monitoring_data(c.mask);
        EXPECT_TRUE(data.ltc1.name.empty());
        EXPECT_TRUE(data.ina226[0].name.empty());
        EXPECT_TRUE(data.tmp435[0].name.empty());
        EXPECT_EQ(data.fpga_dna, 0u);
        EXPECT_TRUE(varek::emu::EmuI2c::commandsForTest().empty());
        card.card_close();
    }
}

TEST_F(MonitoringReadout, LtcMonitorsOnBothRurTypes)
{
    // These pairs surface as ltc1.ch2, where 0xFFFF loses its two top bits and becomes 16383, and
    // as ltc2.ch5, 0x1234.
    varek::emu::EmuI2c::setRegisterForTest(1, 0x48, 0x0C, 0xFF);
    varek::emu::EmuI2c::setRegisterForTest(1, 0x48, 0x0D, 0xFF);
    varek::emu::EmuI2c::setRegisterForTest(1, 0x49, 0x12, 0x12);
    varek::emu::EmuI2c::setRegisterForTest(1, 0x49, 0x13, 0x34);
    for (uint32_t card_type : {711u, 712u}) {
        SCOPED_TRACE(card_type);
        open(card_type);
        const monitoring_data_t data = card.get_monitoring_data(MONITOR_MASK_BOARD);
        EXPECT_EQ(data.ltc1.name, "LTC2991-1");
        EXPECT_EQ(data.ltc2.name, "LTC2991-2");
        EXPECT_FLOAT_EQ(data.ltc1.ch2, static_cast<float>(16383 * K));
        EXPECT_FLOAT_EQ(data.ltc1.temp_ch5, 25.0f);
        EXPECT_FLOAT_EQ(data.ltc1.temp_internal, 30.0f);
        EXPECT_FLOAT_EQ(data.ltc1.vcc, static_cast<float>(2.5 + 2621 * K));
        EXPECT_FLOAT_EQ(data.ltc2.temp_ch7, 25.0f);
        EXPECT_FLOAT_EQ(data.ltc1.ch1, static_cast<float>(1581 * K / D));
        EXPECT_FLOAT_EQ(data.ltc2.ch6, static_cast<float>((8192 + 16) * K));
        // The same code lands in a different field per card type: 0x1234 is 4660, about 1.42 on
        // 711 and, divided by D, about 35.36 on 712. The other type's field stays 0.
        const float ch5 = card_type == 712 ? data.ltc2.ch5_712 : data.ltc2.ch5_711;
        const float other_ch5 = card_type == 712 ? data.ltc2.ch5_711 : data.ltc2.ch5_712;
        EXPECT_FLOAT_EQ(ch5, static_cast<float>(card_type == 712 ? 0x1234 * K / D : 0x1234 * K));
        EXPECT_EQ(other_ch5, 0.0f);
        const float ch7 = card_type == 712 ? data.ltc1.ch7_712 : data.ltc1.ch7_711;
        EXPECT_FLOAT_EQ(ch7, static_cast<float>(card_type == 712 ? 784 * K / D : 784 * K));

        const std::vector<uint64_t> commands = varek::emu::EmuI2c::commandsForTest();
        // Each device access takes two commands, the switch word and then the transfer, so 46
        // accesses leave 92. Both rounds expect this count, so the log must not carry over between
        // cards.
        ASSERT_EQ(commands.size(), 2u * (8 + 38));
        const uint64_t switch_word = 0x70u << 1 | 0x02u << 8;
        // Address shifted left by one, then register, data and bit 24: the first word is
        // 0x01000690.
        const uint64_t configuration[] = {
            0x48u << 1 | 0x06u << 8 | 0x00u << 16 | 1u << 24, 0x48u << 1 | 0x07u << 8 | 0x03u << 16 | 1u << 24,
            0x48u << 1 | 0x08u << 8 | 0x10u << 16 | 1u << 24, 0x48u << 1 | 0x01u << 8 | 0xF8u << 16 | 1u << 24};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(commands[2 * i], switch_word);
            EXPECT_EQ(commands[2 * i + 1], configuration[i]);
        }
        const uint64_t second_setup = 0x49u << 1 | 0x07u << 8 | 0x30u << 16 | 1u << 24;
        EXPECT_EQ(std::count(commands.begin(), commands.end(), second_setup), 1);
        card.card_close();
    }
}

TEST_F(MonitoringReadout, PowerAndTemperatureSensorsOn182)
{
    // The overrides hit the last device of each kind: tmp435[6] gets a local fraction of 15 * 625
    // = 9375, and ina226[9] a current of 0xFFFF.
    varek::emu::EmuI2c::setRegisterForTest(1, 0x4E, 0x15, 0xF0);
    varek::emu::EmuI2c::setRegisterForTest(0, 0x49, 0x04, 0xFFFF);
    open(182);
    const monitoring_data_t data = card.get_monitoring_data(MONITOR_MASK_FPGA | MONITOR_MASK_BOARD);
    for (int i = 0; i < INA226_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(data.ina226[i].name, INA226_NAMES[i]);
        EXPECT_EQ(data.ina226[i].rshunt, INA226_RSHUNT[i]);
        EXPECT_EQ(data.ina226[i].config, 0x4127);
        // Values vary with the index, so an entry filled from the wrong device fails: entry 9
        // expects 0x6D here and 0x1C80 for the bus.
        EXPECT_EQ(data.ina226[i].shunt_voltage, 0x64 + i);
        EXPECT_EQ(data.ina226[i].bus_voltage, 0x2580 - i * 0x100);
        EXPECT_EQ(data.ina226[i].calibration, 0x0A00);
        EXPECT_EQ(data.ina226[i].manufacturer_id, 0x5449);
    }
    EXPECT_EQ(data.ina226[9].current, 0xFFFF);
    for (int i = 0; i < TMP435_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(data.tmp435[i].name, TMP435_NAMES[i]);
        EXPECT_EQ(data.tmp435[i].ident_fd, 0x55);
        EXPECT_EQ(data.tmp435[i].ident_fe, 0x35);
        EXPECT_EQ(data.tmp435[i].local_temp_high, 40 + i);
        EXPECT_EQ(data.tmp435[i].remote_temp_high, 50 + i);
        EXPECT_EQ(data.tmp435[i].remote_temp_frac, 4 * 625);
        EXPECT_EQ(data.tmp435[i].status, 0);
    }
    EXPECT_EQ(data.tmp435[0].local_temp_frac, 8 * 625);
    EXPECT_EQ(data.tmp435[6].local_temp_frac, 9375);
    EXPECT_TRUE(data.ltc1.name.empty());
    // Seven accesses for each of 10 power monitors and 7 temperature sensors, two commands apiece.
    EXPECT_EQ(varek::emu::EmuI2c::commandsForTest().size(), 2u * (70 + 49));
}

TEST_F(MonitoringReadout, SilentThirdPowerMonitorEndsOnlyThePowerWalk)
{
    varek::emu::EmuI2c::setAbsentForTest(0, 0x42);
    open(182);
    monitoring_data_t data;
    // Capture starts after open, so the exact match covers the readout alone.
    testing::internal::CaptureStdout();
    with_cpu_load([&] { data = card.get_monitoring_data(MONITOR_MASK_BOARD); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "### ERROR INA226: Timeout I2C-wait-not-empty\n");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(data.ina226[i].name, INA226_NAMES[i]);
        EXPECT_EQ(data.ina226[i].manufacturer_id, 0x5449);
    }
    // Name and shunt are present although the device never answered, so they must be filled in
    // without waiting for its registers.
    EXPECT_EQ(data.ina226[2].name, "POWER_MGTAVCC");
    EXPECT_FLOAT_EQ(data.ina226[2].rshunt, 1.0f);
    EXPECT_EQ(data.ina226[2].config, 0);
    for (int i = 3; i < INA226_COUNT; ++i) {
        EXPECT_TRUE(data.ina226[i].name.empty()) << i;
    }
    // The timeout is printed, not passed to the caller, and the TMP435 walk still reaches its last
    // sensor: 40 + 6 = 46.
    EXPECT_EQ(data.tmp435[6].name, "TEMP_LTM4642");
    EXPECT_EQ(data.tmp435[6].local_temp_high, 46);
}

TEST_F(MonitoringReadout, SilentLtcMonitorFailsTheSnapshot)
{
    // Unlike a silent INA226, a silent second LTC monitor must fail the whole call with
    // CARD_ERR_I2C.
    varek::emu::EmuI2c::setAbsentForTest(1, 0x49);
    open(712);
    with_cpu_load([&] {
        expect_error([&] { card.get_monitoring_data(MONITOR_MASK_BOARD); }, CARD_ERR_I2C, "Timeout I2C-wait-not-empty");
    });
}

}  // namespace
