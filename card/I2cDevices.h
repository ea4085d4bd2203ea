#pragma once

// The I2C device tables of the card types, the addresses of their bus switches
// and the resolution of device strings. Constant data and pure functions: any
// thread may call.

#include <cstdint>

struct i2c_device_entry_t {
    const char* name;
    const char* model;
    uint8_t address;
    uint8_t switch1;
    uint8_t switch2;
    uint8_t switch3;
};

// Each table ends with an entry whose name is null.
extern const i2c_device_entry_t i2c_devices_DEZ_709[];
extern const i2c_device_entry_t i2c_devices_DEZ_710[];
extern const i2c_device_entry_t i2c_devices_DEZ_711[];
extern const i2c_device_entry_t i2c_devices_DEZ_128[];
extern const i2c_device_entry_t i2c_devices_DEZ_182[];

// Statuses of I2cDevices::parse_address_string.
inline constexpr int I2C_PARSE_OK = 0;
inline constexpr int I2C_PARSE_UNKNOWN = 1;
inline constexpr int I2C_PARSE_BAD_PORT = 2;
inline constexpr int I2C_PARSE_BAD_ADDRESS = 3;
inline constexpr int I2C_PARSE_NO_TABLE = -1;

inline constexpr uint8_t I2C_MAX_ADDRESS = 0x7F;
inline constexpr int I2C_SWITCH_COUNT = 3;

class I2cDevices {
public:
    // Device table of a card type, or null when the type has none.
    static const i2c_device_entry_t* table_for(uint32_t card_type);

    // I2C addresses of the card type's bus switches, 0 where a switch is absent.
    // Returns how many switches the card type has (0 to 3).
    static int switch_addresses(uint32_t card_type, uint8_t (&addresses)[I2C_SWITCH_COUNT]);

    // Resolves a device name of the card type's table (case-insensitive) or a
    // numeric "port:address" / "port1:port2:address"; returns an I2C_PARSE_
    // status and leaves all outputs 0 unless it resolved.
    static int parse_address_string(uint32_t card_type, const char* device, uint8_t* switch1, uint8_t* switch2,
                                    uint8_t* switch3, uint8_t* address);
};
