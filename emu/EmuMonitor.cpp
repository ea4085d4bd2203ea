/*
 * Supplies made-up sensor readings for the FPGA and the board's monitor chips. The FPGA words are
 * kept in g_fpga, filled from the environment when the library loads and replaceable by the test
 * calls; a reset handler copies them into BAR2, so a change stays invisible until the next
 * register reset. The chips are built by populate() from fixed codes, most of them shifted by the
 * chip's index.
 */
#include "emu/EmuMonitor.h"

#include <atomic>
#include <cstdlib>

#include "emu/EmuRegisters.h"

namespace varek::emu {

namespace {

constexpr uint64_t FPGA_CORE_TEMP = 0x1330;
constexpr uint64_t FPGA_CORE_VCCINT = 0x1340;
constexpr uint64_t FPGA_CORE_VCCAUX = 0x1350;
constexpr uint64_t FPGA_CORE_VCCBRAM = 0x1360;
constexpr uint64_t FPGA_DNA = 0x1370;

// About 34 degrees, 1.0 V, 1.8 V and 1.0 V on the XADC's 12-bit scales.
constexpr EmuFpgaMonitor BUILT_IN = {2496, 1365, 2457, 1365, 0x0123456789ABCDEFull};

// Monitor chips sit behind these channels of the first switch.
constexpr unsigned LTC_PORT = 1;
// The ten INA226 take addresses 0x40 to 0x49 and the seven TMP435 take 0x48 to 0x4E. The ranges
// overlap at 0x48 and 0x49, so the two kinds must stay on different channels.
constexpr unsigned INA226_PORT = 0;
constexpr unsigned TMP435_PORT = 1;
// Same channel and first address as the TMP435; they do not collide because populate() fits them
// on different card types.
constexpr uint8_t LTC_FIRST_ADDRESS = 0x48;
constexpr uint8_t INA226_FIRST_ADDRESS = 0x40;
constexpr uint8_t TMP435_FIRST_ADDRESS = 0x48;
constexpr unsigned LTC_COUNT = 2;
constexpr unsigned INA226_COUNT = 10;
constexpr unsigned TMP435_COUNT = 7;
// The LTC2991 marks a fresh result with the top bit of its high byte.
constexpr uint16_t LTC_DATA_VALID = 0x80;

// Base 0 lets the text choose its notation: "2496" and "0x9C0" give the same value, and "010" is
// octal 8. An unset or empty variable gives the fallback.
uint64_t from_environment(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    // Text left after the number rejects the whole value, so "12V" gives the fallback rather than
    // 12.
    return *end == '\0' ? value : fallback;
}

EmuFpgaMonitor environment_readings()
{
    return {from_environment("VORQI_EMU_FPGA_TEMP", BUILT_IN.temperature),
            from_environment("VORQI_EMU_FPGA_VCCINT", BUILT_IN.vccint),
            from_environment("VORQI_EMU_FPGA_VCCAUX", BUILT_IN.vccaux),
            from_environment("VORQI_EMU_FPGA_VCCBRAM", BUILT_IN.vccbram),
            from_environment("VORQI_EMU_FPGA_DNA", BUILT_IN.dna)};
}

// Each word is atomic by itself, but the set is not: a reader running alongside store() may get
// some old and some new words.
struct FpgaWords {
    std::atomic<uint64_t> temperature;
    std::atomic<uint64_t> vccint;
    std::atomic<uint64_t> vccaux;
    std::atomic<uint64_t> vccbram;
    std::atomic<uint64_t> dna;

    void store(const EmuFpgaMonitor& v)
    {
        temperature.store(v.temperature, std::memory_order_relaxed);
        vccint.store(v.vccint, std::memory_order_relaxed);
        vccaux.store(v.vccaux, std::memory_order_relaxed);
        vccbram.store(v.vccbram, std::memory_order_relaxed);
        dna.store(v.dna, std::memory_order_relaxed);
    }
};

FpgaWords g_fpga{};

// Runs as a reset handler, possibly inside the fault handler, so it only loads atomics and writes
// registers; the environment was read beforehand.
void reset_fpga_registers(EmuRegisters& registers)
{
    const EmuFpgaMonitor v = EmuMonitor::fpga();
    registers.write(EMU_BAR2, FPGA_CORE_TEMP, v.temperature);
    registers.write(EMU_BAR2, FPGA_CORE_VCCINT, v.vccint);
    registers.write(EMU_BAR2, FPGA_CORE_VCCAUX, v.vccaux);
    registers.write(EMU_BAR2, FPGA_CORE_VCCBRAM, v.vccbram);
    registers.write(EMU_BAR2, FPGA_DNA, v.dna);
}

// Exists for its side effect at library load. The readings are stored before the handler is
// registered, so a reset cannot copy the initial zeros.
[[maybe_unused]] const bool g_registered = [] {
    g_fpga.store(environment_readings());
    return EmuRegisters::onReset(&reset_fpga_registers);
}();

// Splits a code over two registers, high byte first: 1581 is 0x062D, so the first register gets
// 0x86 (0x06 with the valid bit) and the next gets 0x2D. Codes must stay below 0x8000 to leave the
// valid bit free.
void ltc_pair(EmuI2cDevice& device, uint8_t first_register, uint16_t code)
{
    device.set(first_register, static_cast<uint16_t>(LTC_DATA_VALID | (code >> 8)));
    device.set(static_cast<uint8_t>(first_register + 1), static_cast<uint16_t>(code & 0xFF));
}

// Result codes near what a board shows: 12 V inputs through the divider,
// 1.0 to 3.3 V rails, 25 to 30 degrees. The second monitor reads a little
// higher so the two are told apart.
EmuI2cDevice ltc2991(uint8_t address, unsigned index)
{
    EmuI2cDevice device(LTC_PORT, address, 1);
    // 0 for the first chip and 16 for the second, so 5898 becomes 5914. The codes written without
    // it are the same on both chips.
    const auto step = static_cast<uint16_t>(index * 16);
    ltc_pair(device, 0x0A, static_cast<uint16_t>(1581 + step));   // 12.0 V divided
    ltc_pair(device, 0x0C, static_cast<uint16_t>(3277 + step));   // 1.0 V
    ltc_pair(device, 0x0E, static_cast<uint16_t>(1581 + step));   // 12.0 V divided
    ltc_pair(device, 0x10, static_cast<uint16_t>(5898 + step));   // 1.8 V
    // Temperatures count 16 to the degree: 400 / 16 = 25.
    ltc_pair(device, 0x12, 400);                                  // 25 degrees
    ltc_pair(device, 0x14, static_cast<uint16_t>(8192 + step));   // 2.5 V
    ltc_pair(device, 0x16, 784);                                  // 49 degrees, 25 after the 24-degree offset
    ltc_pair(device, 0x18, static_cast<uint16_t>(10813 + step));  // 3.3 V
    ltc_pair(device, 0x1A, 480);                                  // 30 degrees
    ltc_pair(device, 0x1C, 2621);                                 // 2.5 V + 0.8 V
    return device;
}

EmuI2cDevice ina226(uint8_t address, unsigned index)
{
    EmuI2cDevice device(INA226_PORT, address, 2);
    device.set(0x00, 0x4127);
    device.set(0x01, static_cast<uint16_t>(0x0064 + index));
    // Falls with the index while the neighbouring values rise by one: 0x2580 on the first chip,
    // 0x1C80 on the tenth.
    device.set(0x02, static_cast<uint16_t>(0x2580 - index * 0x100));
    device.set(0x03, static_cast<uint16_t>(0x0100 + index));
    device.set(0x04, static_cast<uint16_t>(0x0200 + index));
    device.set(0x05, 0x0A00);
    device.set(0xFE, 0x5449);
    device.set(0xFF, 0x2260);
    return device;
}

EmuI2cDevice tmp435(uint8_t address, unsigned index)
{
    EmuI2cDevice device(TMP435_PORT, address, 1);
    // This register and 0x01 follow the index: 40 and 50 on the first chip, 46 and 56 on the
    // seventh. The remaining registers are alike on all seven.
    device.set(0x00, static_cast<uint16_t>(40 + index));
    device.set(0x15, 0x80);
    device.set(0x01, static_cast<uint16_t>(50 + index));
    device.set(0x10, 0x40);
    device.set(0x02, 0x00);
    device.set(0xFD, 0x55);
    device.set(0xFE, 0x35);
    return device;
}

}  // namespace

// Fills the array from the start and leaves the entries past the returned count untouched. Types
// 711 and 712 give 2 devices, 182 gives 17 and any other type 0. Nothing checks the array bound
// here, so the chip counts must stay within EMU_MAX_BUS_DEVICES.
unsigned EmuMonitor::populate(uint32_t card_type, EmuI2cDevice (&devices)[EMU_MAX_BUS_DEVICES])
{
    unsigned n = 0;
    if (card_type == 711 || card_type == 712) {
        for (unsigned i = 0; i < LTC_COUNT; ++i) {
            devices[n++] = ltc2991(static_cast<uint8_t>(LTC_FIRST_ADDRESS + i), i);
        }
    }
    if (card_type == 182) {
        for (unsigned i = 0; i < INA226_COUNT; ++i) {
            devices[n++] = ina226(static_cast<uint8_t>(INA226_FIRST_ADDRESS + i), i);
        }
        for (unsigned i = 0; i < TMP435_COUNT; ++i) {
            devices[n++] = tmp435(static_cast<uint8_t>(TMP435_FIRST_ADDRESS + i), i);
        }
    }
    return n;
}

EmuFpgaMonitor EmuMonitor::fpga()
{
    return {g_fpga.temperature.load(std::memory_order_relaxed), g_fpga.vccint.load(std::memory_order_relaxed),
            g_fpga.vccaux.load(std::memory_order_relaxed), g_fpga.vccbram.load(std::memory_order_relaxed),
            g_fpga.dna.load(std::memory_order_relaxed)};
}

void EmuMonitor::setFpgaForTest(const EmuFpgaMonitor& values)
{
    g_fpga.store(values);
}

// Reads the environment again, so variables changed since load take effect; the registers follow
// at the next reset.
void EmuMonitor::resetForTest()
{
    g_fpga.store(environment_readings());
}

}  // namespace varek::emu
