#include "card/MonitoringData.h"

const char* const LTC_NAMES[2] = {"LTC2991-1", "LTC2991-2"};

const std::vector<std::string> INA226_NAMES = {
    "POWER_12P0V", "POWER_VCCINT", "POWER_MGTAVCC", "POWER_MGTAVTT", "POWER_SYS12",
    "POWER_SYS15", "POWER_SYS18",  "POWER_SYS25",   "POWER_SYS33",   "POWER_SYS38",
};

// Runs parallel to INA226_NAMES: index 0, POWER_12P0V, has 1.5 and index 1, POWER_VCCINT, has
// 0.25, so reorder both together.
const float INA226_RSHUNT[INA226_COUNT] = {1.5f, 0.25f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

const std::vector<std::string> TMP435_NAMES = {
    "TEMP_MGTAVCC", "TEMP_MGTAVTT", "TEMP_SYS12", "TEMP_SYS15", "TEMP_SYS18", "TEMP_SYS33", "TEMP_LTM4642",
};

const char* const POD_NAMES[8] = {"1st TX", "1st RX", "2nd TX", "2nd RX", "3rd TX", "3rd RX", "4th TX", "4th RX"};

const int MINIPOD_CNT = 8;

const std::vector<std::string> FF_NAMES_TX = {"FireFly_TX1_ZODO", "FireFly_TX2_ZODO"};
const std::vector<std::string> FF_NAMES_RX = {"FireFly_RX1_ZODO", "FireFly_RX2_ZODO"};
const std::vector<std::string> FF_NAMES_TXRX = {"FireFly_TXRX"};
const std::vector<std::string> FF_NAMES = {
    "FIREFLY_TX1_ZODO", "FIREFLY_RX1_ZODO", "FIREFLY_TX2_ZODO", "FIREFLY_RX2_ZODO", "FIREFLY_TXRX",
};

namespace {

constexpr double XADC_TEMP_SCALE = 503.975;
constexpr double XADC_TEMP_OFFSET = 273.15;
constexpr double XADC_FULL_SCALE = 4096.0;
constexpr double XADC_SUPPLY_RANGE = 3.0;
constexpr unsigned LTC_HIGH_BITS = 0x3F00;
constexpr int TMP435_FRACTION_STEP = 625;

}  // namespace

// The word is not masked: 2400 gives 295.30 - 273.15, about 22.15 degrees, and 0 gives -273.15.
float MonitoringData::fpga_temperature(uint64_t raw)
{
    const float word = static_cast<float>(raw);
    return static_cast<float>(word * XADC_TEMP_SCALE / XADC_FULL_SCALE - XADC_TEMP_OFFSET);
}

float MonitoringData::fpga_supply(uint64_t raw)
{
    return static_cast<float>(static_cast<double>(raw) * XADC_SUPPLY_RANGE / XADC_FULL_SCALE);
}

unsigned MonitoringData::ltc_code(uint8_t high, uint8_t low)
{
    // The mask drops the top two bits of the high byte: 0x92 and 0x34 give 0x1234.
    return ((static_cast<unsigned>(high) << 8) & LTC_HIGH_BITS) + low;
}

int32_t MonitoringData::tmp435_fraction(uint8_t byte)
{
    // Drops the low four bits: 0x80 gives 8 * 625 = 5000, half a degree.
    return (byte >> 4) * TMP435_FRACTION_STEP;
}
