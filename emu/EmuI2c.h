#pragma once

// The card's I2C master behind I2C_WR (command FIFO, full flag in bit 25) and
// I2C_RD (read-data FIFO, empty flag in bit 8, any write pops one byte), the
// bus switches at the card type's addresses, and the monitor chips behind
// them. One bus per emulated device, reset with its register file.
//
// Faults and readings come from the environment or from the ...ForTest calls
// (any thread; they take effect for the next command, the full flag at the
// next register reset):
//   VORQI_EMU_I2C_REGS="PORT:ADDR:REG=VALUE,..."  set a device register
//   VORQI_EMU_I2C_ABSENT="PORT:ADDR,..."          devices that do not answer
//   VORQI_EMU_I2C_FULL=1                          command FIFO stays full
//   VORQI_EMU_I2C_EXTRA=N                         N stray bytes after each read
// PORT is the channel of the first bus switch the device sits behind.

#include <cstdint>
#include <vector>

namespace varek::emu {

class EmuI2c {
public:
    static void setRegisterForTest(unsigned port, uint8_t address, uint8_t reg, uint16_t value);
    static void setAbsentForTest(unsigned port, uint8_t address);
    static void setStuckFullForTest(bool full);
    static void setExtraBytesForTest(unsigned count);
    // Back to the environment's configuration, with an empty command log.
    static void resetForTest();

    // Every command word the program stored into I2C_WR, oldest first (the
    // most recent ones when more were stored than the log holds).
    static std::vector<uint64_t> commandsForTest();
    static void clearCommandsForTest();
};

}  // namespace varek::emu
