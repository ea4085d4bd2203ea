#pragma once

// The card's health sources: the FPGA monitor registers of BAR2 (die
// temperature, supplies, DNA) and the register models of the board's monitor
// chips (LTC2991 on card types 711/712, INA226 and TMP435 on 182) with their
// power-on readings. Raw FPGA words come from VORQI_EMU_FPGA_TEMP,
// VORQI_EMU_FPGA_VCCINT, VORQI_EMU_FPGA_VCCAUX, VORQI_EMU_FPGA_VCCBRAM and
// VORQI_EMU_FPGA_DNA or from the ...ForTest calls, and reach the registers at
// the next register reset (card set-up or REGISTER_RESET). Any thread.

#include <cstdint>

#include "emu/EmuI2cDevice.h"

namespace varek::emu {

inline constexpr unsigned EMU_MAX_BUS_DEVICES = 24;

struct EmuFpgaMonitor {
    uint64_t temperature;
    uint64_t vccint;
    uint64_t vccaux;
    uint64_t vccbram;
    uint64_t dna;
};

class EmuMonitor {
public:
    // Fills devices with the monitor chips fitted on the card type; returns how many.
    static unsigned populate(uint32_t card_type, EmuI2cDevice (&devices)[EMU_MAX_BUS_DEVICES]);

    static EmuFpgaMonitor fpga();
    static void setFpgaForTest(const EmuFpgaMonitor& values);
    // Back to the environment's (or the built-in) FPGA readings.
    static void resetForTest();
};

}  // namespace varek::emu
