/*
 * Holds the register file of one emulated I2C device and converts between registers and wire
 * bytes, in one-byte or two-byte registers as the constructor's width selects.
 */
#include "emu/EmuI2cDevice.h"

namespace varek::emu {

EmuI2cDevice::EmuI2cDevice(unsigned port, uint8_t address, unsigned width)
    : m_port(port)
    , m_address(address)
    , m_width(width == 2 ? 2 : 1)
{
}

uint8_t EmuI2cDevice::readByte(uint8_t reg, unsigned index) const
{
    if (m_width == 1) {
        // The cast wraps the register number: index 1 from register 0xFF reads register 0.
        return static_cast<uint8_t>(m_registers[static_cast<uint8_t>(reg + index)]);
    }
    // Two wire bytes share a register: 0x1234 gives 0x12, then 0x34.
    const uint16_t word = m_registers[static_cast<uint8_t>(reg + index / 2)];
    return static_cast<uint8_t>(index % 2 == 0 ? word >> 8 : word & 0xFF);
}

void EmuI2cDevice::write(uint8_t reg, const uint8_t* data, unsigned count)
{
    if (m_width == 1) {
        for (unsigned i = 0; i < count; ++i) {
            m_registers[static_cast<uint8_t>(reg + i)] = data[i];
        }
        return;
    }
    // A two-byte register takes a whole word; a lone byte lands in the high half.
    m_registers[reg] = static_cast<uint16_t>(data[0] << 8 | (count > 1 ? data[1] : 0));
}

}  // namespace varek::emu
