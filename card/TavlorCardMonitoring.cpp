/*
 * Collects the card's sensor readings into a monitoring_data_t, choosing the groups by the
 * caller's mask and the board sensors by card type. FPGA values come straight from BAR2 registers,
 * while board values are fetched over I2C by device name. Small helpers turn raw codes into volts
 * or degrees, and one function per kind of monitor assigns the results to the fields of the
 * matching card. A failed I2C transfer ends the whole collection with an exception, except for the
 * INA226 power monitors, whose errors are printed and swallowed.
 */
#include <iostream>
#include <string>

#include "card/MonitoringData.h"
#include "card/TavlorCard.h"

namespace {

constexpr uint64_t FPGA_CORE_TEMP = 0x1330;
constexpr uint64_t FPGA_CORE_VCCINT = 0x1340;
constexpr uint64_t FPGA_CORE_VCCAUX = 0x1350;
constexpr uint64_t FPGA_CORE_VCCBRAM = 0x1360;
constexpr uint64_t FPGA_DNA = 0x1370;

constexpr double LTC_VOLT = 0.00030518;
constexpr double LTC_DIVIDER = 0.040215;
constexpr double LTC_DEGREE = 0.0625;
constexpr double LTC_VCC_OFFSET = 2.5;
constexpr double LTC_CH7_OFFSET = 24.0;

constexpr uint32_t CARD_711 = 711;
constexpr uint32_t CARD_712 = 712;
constexpr uint32_t CARD_182 = 182;

// Only the value for register 0x07 differs between the two monitors: 0x03 for the first and 0x30
// for the second.
void ltc_configure(TavlorCard& card, const char* name, uint8_t channel_setup)
{
    card.i2c_write(name, 0x06, 0x00);
    card.i2c_write(name, 0x07, channel_setup);
    card.i2c_write(name, 0x08, 0x10);
    card.i2c_write(name, 0x01, 0xF8);
}

// A reading spans two registers, high byte first, fetched in two separate transfers.
// first_register is the high one, so 0x0A also reads 0x0B.
unsigned ltc_code(TavlorCard& card, const char* name, uint8_t first_register)
{
    unsigned char high = 0;
    unsigned char low = 0;
    card.i2c_read(name, first_register, &high, 1);
    card.i2c_read(name, static_cast<uint8_t>(first_register + 1), &low, 1);
    return MonitoringData::ltc_code(high, low);
}

float ltc_volts(TavlorCard& card, const char* name, uint8_t first_register)
{
    return static_cast<float>(ltc_code(card, name, first_register) * LTC_VOLT);
}

// Dividing by the ratio recovers the voltage ahead of the divider: code 1000 is 0.30518 V at the
// monitor and about 7.59 V before it.
float ltc_divided(TavlorCard& card, const char* name, uint8_t first_register)
{
    return static_cast<float>(ltc_code(card, name, first_register) * LTC_VOLT / LTC_DIVIDER);
}

float ltc_degrees(TavlorCard& card, const char* name, uint8_t first_register)
{
    return static_cast<float>(ltc_code(card, name, first_register) * LTC_DEGREE);
}

// The code counts up from 2.5 V: 2000 gives 2.5 + 0.61036, about 3.11 V.
float ltc_vcc(TavlorCard& card, const char* name)
{
    return static_cast<float>(LTC_VCC_OFFSET + ltc_code(card, name, 0x1C) * LTC_VOLT);
}

// Both monitors start with the same four channels (1 and 3 behind a divider)
// after being configured; the channels after them differ by monitor and card.
template <typename Ltc>
void read_ltc_front(TavlorCard& card, const char* name, uint8_t control, Ltc& ltc)
{
    ltc.name = name;
    ltc_configure(card, name, control);
    ltc.ch1 = ltc_divided(card, name, 0x0A);
    ltc.ch2 = ltc_volts(card, name, 0x0C);
    ltc.ch3 = ltc_divided(card, name, 0x0E);
    ltc.ch4 = ltc_volts(card, name, 0x10);
}

void read_ltc1(TavlorCard& card, uint32_t card_type, ltc1_parameters_t& ltc)
{
    const char* name = LTC_NAMES[0];
    read_ltc_front(card, name, 0x03, ltc);
    // This pair is read twice in a row and only the second reading is kept.
    ltc_code(card, name, 0x12);
    ltc.temp_ch5 = ltc_degrees(card, name, 0x12);
    if (card_type == CARD_712) {
        ltc.ch7_712 = ltc_divided(card, name, 0x16);
        ltc.ch8_712 = ltc_volts(card, name, 0x18);
    } else {
        // get_monitoring_data() calls this only for cards 711 and 712, so this branch means 711,
        // where channel 7 is converted without the divider.
        ltc.ch7_711 = ltc_volts(card, name, 0x16);
        ltc.ch8_711 = ltc_volts(card, name, 0x18);
    }
    ltc.temp_internal = ltc_degrees(card, name, 0x1A);
    ltc.vcc = ltc_vcc(card, name);
}

void read_ltc2(TavlorCard& card, uint32_t card_type, ltc2_parameters_t& ltc)
{
    const char* name = LTC_NAMES[1];
    read_ltc_front(card, name, 0x30, ltc);
    if (card_type == CARD_712) {
        ltc.ch5_712 = ltc_divided(card, name, 0x12);
    } else {
        ltc.ch5_711 = ltc_volts(card, name, 0x12);
    }
    ltc.ch6 = ltc_volts(card, name, 0x14);
    // Code 800 gives 50.0 - 24.0 = 26.0 degrees.
    ltc.temp_ch7 = static_cast<float>(ltc_code(card, name, 0x16) * LTC_DEGREE - LTC_CH7_OFFSET);
    ltc.temp_internal = ltc_degrees(card, name, 0x1A);
    ltc.vcc = ltc_vcc(card, name);
}

int32_t ina226_register(TavlorCard& card, const std::string& name, uint8_t reg)
{
    unsigned char buffer[2] = {0, 0};
    card.i2c_read(name.c_str(), reg, buffer, 2);
    // High byte first: 0x12 and 0x34 give 0x1234 = 4660. The value is kept raw, without scaling.
    return buffer[0] * 256 + buffer[1];
}

// A power monitor that does not answer ends this walk only: the temperature
// sensors are still worth reading.
void read_ina226(TavlorCard& card, monitoring_data_t& data)
{
    // The try block surrounds the whole loop, so a failure skips the remaining registers and all
    // later monitors, while values already stored stay in data. The name and shunt value are set
    // before the first transfer and so are present even for the failing entry.
    try {
        for (int i = 0; i < INA226_COUNT; ++i) {
            ina226_parameters_t& ina = data.ina226[i];
            const std::string& name = INA226_NAMES[i];
            ina.name = name;
            ina.rshunt = INA226_RSHUNT[i];
            ina.config = ina226_register(card, name, 0x00);
            ina.shunt_voltage = ina226_register(card, name, 0x01);
            ina.bus_voltage = ina226_register(card, name, 0x02);
            ina.power = ina226_register(card, name, 0x03);
            ina.current = ina226_register(card, name, 0x04);
            ina.calibration = ina226_register(card, name, 0x05);
            ina.manufacturer_id = ina226_register(card, name, 0xFE);
        }
    } catch (const TavlorException& e) {
        std::cout << "### ERROR INA226: " << e.what() << std::endl;
    }
}

int32_t tmp435_byte(TavlorCard& card, const std::string& name, uint8_t reg)
{
    unsigned char byte = 0;
    card.i2c_read(name.c_str(), reg, &byte, 1);
    return byte;
}

void read_tmp435(TavlorCard& card, monitoring_data_t& data)
{
    for (int i = 0; i < TMP435_COUNT; ++i) {
        tmp435_parameters_t& tmp = data.tmp435[i];
        const std::string& name = TMP435_NAMES[i];
        tmp.name = name;
        tmp.ident_fd = tmp435_byte(card, name, 0xFD);
        tmp.ident_fe = tmp435_byte(card, name, 0xFE);
        tmp.local_temp_high = tmp435_byte(card, name, 0x00);
        // Each temperature comes in two registers, a high byte and a fraction, which are kept as
        // separate fields and not added up here.
        tmp.local_temp_frac = MonitoringData::tmp435_fraction(static_cast<uint8_t>(tmp435_byte(card, name, 0x15)));
        tmp.remote_temp_high = tmp435_byte(card, name, 0x01);
        tmp.remote_temp_frac = MonitoringData::tmp435_fraction(static_cast<uint8_t>(tmp435_byte(card, name, 0x10)));
        tmp.status = tmp435_byte(card, name, 0x02);
    }
}

}  // namespace

// The two mask bits are independent, and a group that is not selected is not read at all. For a
// card type other than 711, 712 and 182 the board bit reads nothing and raises no error.
monitoring_data_t TavlorCard::get_monitoring_data(uint32_t mask)
{
    require_open("get_monitoring_data");
    monitoring_data_t data;
    // The monitor registers are read as whole words straight from the window,
    // without the register table's 12-bit fields.
    if ((mask & MONITOR_MASK_FPGA) != 0) {
        data.fpga_core_temp = MonitoringData::fpga_temperature(reg_read64(bar2_ptr(), FPGA_CORE_TEMP));
        data.fpga_core_vccint = MonitoringData::fpga_supply(reg_read64(bar2_ptr(), FPGA_CORE_VCCINT));
        data.fpga_core_vccaux = MonitoringData::fpga_supply(reg_read64(bar2_ptr(), FPGA_CORE_VCCAUX));
        data.fpga_core_vccbram = MonitoringData::fpga_supply(reg_read64(bar2_ptr(), FPGA_CORE_VCCBRAM));
        data.fpga_dna = reg_read64(bar2_ptr(), FPGA_DNA);
    }
    if ((mask & MONITOR_MASK_BOARD) != 0) {
        if (m_cardType == CARD_711 || m_cardType == CARD_712) {
            read_ltc1(*this, m_cardType, data.ltc1);
            read_ltc2(*this, m_cardType, data.ltc2);
        }
        if (m_cardType == CARD_182) {
            read_ina226(*this, data);
            // Unlike read_ina226(), this lets errors through, and the data gathered so far is then
            // lost to the caller.
            read_tmp435(*this, data);
        }
    }
    return data;
}

float TavlorCard::fpga_temperature()
{
    require_open("fpga_temperature");
    return MonitoringData::fpga_temperature(reg_read64(bar2_ptr(), FPGA_CORE_TEMP));
}

int TavlorCard::fpga_fanspeed()
{
    require_open("fpga_fanspeed");
    return 0;
}
