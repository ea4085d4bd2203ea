#pragma once

// One emulated I2C slave: a 7-bit address behind a channel of the card's first
// bus switch and 256 registers of one or two bytes (two-byte registers go on
// the wire high byte first). Used only under the I2C master's lock.

#include <cstdint>

namespace varek::emu {

class EmuI2cDevice {
public:
    static constexpr unsigned NUM_REGISTERS = 256;

    EmuI2cDevice() = default;
    EmuI2cDevice(unsigned port, uint8_t address, unsigned width);

    unsigned port() const { return m_port; }
    uint8_t address() const { return m_address; }

    // Wire bytes of a read starting at reg; n is 1 or 2. Byte registers
    // auto-increment, two-byte registers give high then low byte.
    uint8_t readByte(uint8_t reg, unsigned index) const;
    // Data bytes of a write to reg (one or two of them).
    void write(uint8_t reg, const uint8_t* data, unsigned count);

    uint16_t value(uint8_t reg) const { return m_registers[reg]; }
    void set(uint8_t reg, uint16_t value) { m_registers[reg] = value; }

private:
    unsigned m_port = 0;
    uint8_t m_address = 0;
    unsigned m_width = 1;
    uint16_t m_registers[NUM_REGISTERS] = {};
};

}  // namespace varek::emu
