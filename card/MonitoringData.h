#pragma once

// The board-health snapshot that TavlorCard::get_monitoring_data fills, the
// name tables of the monitored devices and the conversions of raw readings.
// Plain values and pure functions: any thread may use them.

#include <cstdint>
#include <string>
#include <vector>

struct ltc1_parameters_t {
    std::string name;
    float ch1{};
    float ch2{};
    float ch3{};
    float ch4{};
    float temp_ch5{};
    float ch7_712{};
    float ch8_712{};
    float ch7_711{};
    float ch8_711{};
    float temp_internal{};
    float vcc{};
};

struct ltc2_parameters_t {
    std::string name;
    float ch1{};
    float ch2{};
    float ch3{};
    float ch4{};
    float ch5_711{};
    float ch5_712{};
    float ch6{};
    float temp_ch7{};
    float temp_internal{};
    float vcc{};
};

struct ina226_parameters_t {
    std::string name;
    int32_t config{};
    int32_t shunt_voltage{};
    int32_t bus_voltage{};
    int32_t power{};
    int32_t current{};
    int32_t calibration{};
    int32_t manufacturer_id{};
    float rshunt{};
};

struct tmp435_parameters_t {
    std::string name;
    int32_t local_temp_high{};
    int32_t local_temp_frac{};
    int32_t remote_temp_high{};
    int32_t remote_temp_frac{};
    int32_t status{};
    int32_t ident_fd{};
    int32_t ident_fe{};
};

// FireFly module records: nothing reads these modules yet, so only their
// names and text fields are kept.
struct ffly_tx_parameters_t {
    std::string name;
    std::string vendor;
    std::string serial;
};

struct ffly_rx_parameters_t {
    std::string name;
    std::string vendor;
    std::string serial;
};

struct ffly_tr_parameters_t {
    std::string name;
    std::string vendor;
    std::string serial;
};

inline constexpr int INA226_COUNT = 10;
inline constexpr int TMP435_COUNT = 7;
inline constexpr int FFLY_TX_COUNT = 2;
inline constexpr int FFLY_RX_COUNT = 2;

// Numbers that the mask and card type leave unread stay 0, so a partial
// snapshot never carries stale or indeterminate values.
struct monitoring_data_t {
    float fpga_core_temp{};
    float fpga_core_vccint{};
    float fpga_core_vccaux{};
    float fpga_core_vccbram{};
    uint64_t fpga_dna{};
    ltc1_parameters_t ltc1;
    ltc2_parameters_t ltc2;
    ina226_parameters_t ina226[INA226_COUNT];
    tmp435_parameters_t tmp435[TMP435_COUNT];
    ffly_tx_parameters_t ffly_tx[FFLY_TX_COUNT];
    ffly_rx_parameters_t ffly_rx[FFLY_RX_COUNT];
    ffly_tr_parameters_t ffly_tr;
};

inline constexpr uint32_t MONITOR_MASK_FPGA = 1u << 0;
inline constexpr uint32_t MONITOR_MASK_BOARD = 1u << 2;

extern const char* const LTC_NAMES[2];
extern const std::vector<std::string> INA226_NAMES;
extern const float INA226_RSHUNT[INA226_COUNT];
extern const std::vector<std::string> TMP435_NAMES;
extern const char* const POD_NAMES[8];
extern const int MINIPOD_CNT;
extern const std::vector<std::string> FF_NAMES_TX;
extern const std::vector<std::string> FF_NAMES_RX;
extern const std::vector<std::string> FF_NAMES_TXRX;
extern const std::vector<std::string> FF_NAMES;

class MonitoringData {
public:
    // FPGA die temperature in degrees Celsius from the raw FPGA_CORE_TEMP word.
    static float fpga_temperature(uint64_t raw);
    // FPGA supply in volts from a raw FPGA_CORE_VCC* word.
    static float fpga_supply(uint64_t raw);
    // 14-bit LTC2991 result from its high and low register bytes.
    static unsigned ltc_code(uint8_t high, uint8_t low);
    // TMP435 fraction register byte in units of 0.0001 degree.
    static int32_t tmp435_fraction(uint8_t byte);
};
