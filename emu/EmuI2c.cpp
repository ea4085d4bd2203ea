/*
 * Emulates an I2C master with one bus per card, driven by three handlers registered with
 * EmuRegisters at start-up. A command write is logged, decoded and run against the card's switches
 * and devices, and bytes read go into a FIFO. A write to the read register pops one byte into
 * view, and a register reset clears the bus. Buses, configuration and log are shared by handlers
 * and test calls under one spin lock.
 */
#include "emu/EmuI2c.h"

#include <atomic>
#include <cstdlib>

#include "emu/EmuI2cDevice.h"
#include "emu/EmuMonitor.h"
#include "emu/EmuRegisters.h"

namespace varek::emu {

namespace {

constexpr uint64_t I2C_WR = 0x1310;
constexpr uint64_t I2C_RD = 0x1320;
// Command word: bit 0 read, bits 1 to 7 address, bits 8 to 15 first byte, bits 16 to 23 second
// byte, bits 27 to 34 third byte. The flags at bits 24 to 26 lie between the second and third
// bytes.
constexpr uint64_t READ_BIT = 1ull << 0;
constexpr uint64_t TWO_BYTES = 1ull << 24;
constexpr uint64_t FULL = 1ull << 25;
constexpr uint64_t THREE_BYTES = 1ull << 26;
constexpr uint64_t EMPTY = 0x100;
constexpr uint8_t STRAY_BYTE = 0xEE;

constexpr unsigned MAX_CARDS = 8;
constexpr unsigned NUM_SWITCHES = 3;
constexpr unsigned FIFO_SIZE = 64;
constexpr unsigned MAX_OVERRIDES = 256;
constexpr unsigned MAX_ABSENT = 32;
constexpr size_t LOG_SIZE = 8192;

struct Override {
    unsigned port;
    uint8_t address;
    uint8_t reg;
    uint16_t value;
};

struct Absent {
    unsigned port;
    uint8_t address;
};

// Fixed arrays keep copying free of allocation, as resetForTest copies a whole Config under the
// lock.
struct Config {
    Override overrides[MAX_OVERRIDES];
    unsigned overrideCount;
    Absent absent[MAX_ABSENT];
    unsigned absentCount;
    bool stuckFull;
    unsigned extraBytes;
};

struct Bus {
    // While false, the next accepted command rebuilds the devices and applies the overrides.
    bool populated;
    uint8_t switches[NUM_SWITCHES];
    EmuI2cDevice devices[EMU_MAX_BUS_DEVICES];
    unsigned deviceCount;
    uint8_t fifo[FIFO_SIZE];
    unsigned head;
    unsigned count;
    // The byte popped last, which stays visible in I2C_RD until another pop or a register reset.
    uint8_t last;
};

// Everything below is guarded by g_lock: the handlers run inside the fault
// handler of whichever thread touched the register, and the test calls come
// from any thread, so a spin lock that never allocates or sleeps is used.
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
// Filled from the environment at start-up and then kept as the state resetForTest returns to;
// g_config is the working copy.
Config g_environment{};
Config g_config{};
Bus g_buses[MAX_CARDS]{};
uint64_t g_log[LOG_SIZE]{};
// Counts commands since the last clear, also beyond LOG_SIZE; the slot is this count modulo the
// size.
size_t g_logCount = 0;

void lock()
{
    // Not recursive: a helper called with the lock held must not take it again.
    while (g_lock.test_and_set(std::memory_order_acquire)) {
    }
}

void unlock()
{
    g_lock.clear(std::memory_order_release);
}

// Addresses of the card type's bus switches, 0 where there is none.
void switch_addresses(uint32_t card_type, uint8_t (&addresses)[NUM_SWITCHES])
{
    // Card types not listed keep three zeros, so no channel can be opened and find_device finds
    // nothing.
    addresses[0] = addresses[1] = addresses[2] = 0;
    if (card_type == 710 || card_type == 711 || card_type == 712) {
        addresses[0] = 0x70;
    } else if (card_type == 709) {
        addresses[0] = 0x74;
        addresses[1] = 0x75;
    } else if (card_type == 128) {
        addresses[0] = 0x74;
        addresses[1] = 0x75;
        addresses[2] = 0x76;
    } else if (card_type == 182) {
        addresses[0] = 0x77;
    }
}

bool is_absent(unsigned port, uint8_t address)
{
    for (unsigned i = 0; i < g_config.absentCount; ++i) {
        if (g_config.absent[i].port == port && g_config.absent[i].address == address) {
            return true;
        }
    }
    return false;
}

void apply_override(Bus& bus, const Override& o)
{
    for (unsigned i = 0; i < bus.deviceCount; ++i) {
        if (bus.devices[i].port() == o.port && bus.devices[i].address() == o.address) {
            bus.devices[i].set(o.reg, o.value);
        }
    }
}

void populate(Bus& bus, uint32_t card_type)
{
    if (bus.populated) {
        return;
    }
    bus.deviceCount = EmuMonitor::populate(card_type, bus.devices);
    for (unsigned i = 0; i < g_config.overrideCount; ++i) {
        // Applied in the order they were added, so the later of two settings for one register
        // wins.
        apply_override(bus, g_config.overrides[i]);
    }
    bus.populated = true;
}

EmuI2cDevice* find_device(Bus& bus, uint8_t address)
{
    for (unsigned i = 0; i < bus.deviceCount; ++i) {
        EmuI2cDevice& device = bus.devices[i];
        // The port is a bit number in the first switch's mask: port 3 needs 0x08. Masks of the
        // other switches are stored but do not matter here.
        const bool channel_open = (bus.switches[0] & (1u << device.port())) != 0;
        if (channel_open && device.address() == address && !is_absent(device.port(), address)) {
            return &device;
        }
    }
    return nullptr;
}

void push(Bus& bus, uint8_t byte)
{
    // A full FIFO drops the new byte and keeps the old ones. With head 60 and count 10 the byte
    // goes to slot 70 % 64 = 6.
    if (bus.count < FIFO_SIZE) {
        bus.fifo[(bus.head + bus.count) % FIFO_SIZE] = byte;
        ++bus.count;
    }
}

void pop(Bus& bus)
{
    if (bus.count > 0) {
        bus.last = bus.fifo[bus.head];
        bus.head = (bus.head + 1) % FIFO_SIZE;
        --bus.count;
    }
}

void show_read_data(const Bus& bus, EmuRegisters& registers)
{
    // The flag describes the FIFO after the pop: taking the last byte, say 0x3C, shows 0x13C.
    // After a read command the old byte stays in view until the program pops.
    registers.write(EMU_BAR2, I2C_RD, bus.last | (bus.count == 0 ? EMPTY : 0));
}

void execute(Bus& bus, uint32_t card_type, uint64_t word)
{
    // Example: 0x599 has bit 0 set, address 0x4C and first byte 0x05, so it reads one byte from
    // register 5.
    const auto address = static_cast<uint8_t>((word >> 1) & 0x7F);
    const auto first = static_cast<uint8_t>(word >> 8);
    const uint8_t data[2] = {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 27)};
    const bool read = (word & READ_BIT) != 0;
    const bool three = (word & THREE_BYTES) != 0;
    if (!read && !three && (word & TWO_BYTES) == 0) {
        // A switch takes a lone byte as its channel mask; other devices only
        // latch a register pointer, which these models do not need.
        uint8_t switches[NUM_SWITCHES];
        switch_addresses(card_type, switches);
        for (unsigned i = 0; i < NUM_SWITCHES; ++i) {
            // The zero test keeps a command to address 0 from matching a switch the card does not
            // have.
            if (switches[i] != 0 && switches[i] == address) {
                bus.switches[i] = first;
            }
        }
        return;
    }
    EmuI2cDevice* device = find_device(bus, address);
    // With no answer nothing is queued, so a read leaves the FIFO as it was, without stray bytes
    // either.
    if (device == nullptr) {
        return;
    }
    if (read) {
        const unsigned n = three ? 2 : 1;
        for (unsigned i = 0; i < n; ++i) {
            push(bus, device->readByte(first, i));
        }
        for (unsigned i = 0; i < g_config.extraBytes; ++i) {
            push(bus, STRAY_BYTE);
        }
        return;
    }
    device->write(first, data, three ? 2 : 1);
}

Bus* bus_of(EmuRegisters& registers)
{
    const int device = registers.device();
    // The sign is tested before the cast, which would turn -1 into a huge index.
    return device >= 0 && static_cast<unsigned>(device) < MAX_CARDS ? &g_buses[device] : nullptr;
}

void on_command(EmuRegisters& registers, uint64_t, uint64_t, uint64_t word)
{
    lock();
    Bus* bus = bus_of(registers);
    // The command is neither logged nor run here; a card beyond MAX_CARDS looks permanently full
    // once it has sent a command.
    if (g_config.stuckFull || bus == nullptr) {
        registers.write(EMU_BAR2, I2C_WR, word | FULL);
    } else {
        g_log[g_logCount % LOG_SIZE] = word;
        ++g_logCount;
        populate(*bus, registers.cardType());
        execute(*bus, registers.cardType(), word);
        // Clears bit 25 in case the program's own word had it set, as it would read back as a full
        // FIFO.
        registers.write(EMU_BAR2, I2C_WR, word & ~FULL);
        show_read_data(*bus, registers);
    }
    unlock();
}

void on_pop(EmuRegisters& registers, uint64_t, uint64_t, uint64_t)
{
    lock();
    Bus* bus = bus_of(registers);
    if (bus != nullptr) {
        pop(*bus);
        show_read_data(*bus, registers);
    }
    unlock();
}

void on_reset(EmuRegisters& registers)
{
    lock();
    Bus* bus = bus_of(registers);
    // Closes the channels, empties the FIFO and forgets device registers the program wrote; the
    // command log stays.
    if (bus != nullptr) {
        *bus = Bus{};
    }
    registers.write(EMU_BAR2, I2C_WR, g_config.stuckFull ? FULL : 0);
    registers.write(EMU_BAR2, I2C_RD, EMPTY);
    unlock();
}

// "PORT:ADDR" at text; advances text past it.
bool parse_location(const char*& text, unsigned& port, uint8_t& address)
{
    char* end = nullptr;
    // Base 0 accepts decimal, 0x and octal numbers: "2:0x4C" gives port 2 and address 0x4C.
    port = static_cast<unsigned>(std::strtoul(text, &end, 0));
    if (end == text || *end != ':') {
        return false;
    }
    text = end + 1;
    const unsigned long a = std::strtoul(text, &end, 0);
    if (end == text || a > 0x7F) {
        return false;
    }
    address = static_cast<uint8_t>(a);
    text = end;
    return true;
}

void parse_registers(const char* text, Config& config)
{
    // An unset variable arrives as null and adds nothing. A malformed entry ends the parsing but
    // keeps those before it: "1:0x4C:5=0x20,junk" yields one override.
    while (text != nullptr && *text != '\0' && config.overrideCount < MAX_OVERRIDES) {
        Override o{};
        char* end = nullptr;
        if (!parse_location(text, o.port, o.address) || *text != ':') {
            return;
        }
        ++text;
        o.reg = static_cast<uint8_t>(std::strtoul(text, &end, 0));
        if (end == text || *end != '=') {
            return;
        }
        text = end + 1;
        o.value = static_cast<uint16_t>(std::strtoul(text, &end, 0));
        if (end == text) {
            return;
        }
        config.overrides[config.overrideCount++] = o;
        text = *end == ',' ? end + 1 : end;
    }
}

void parse_absent(const char* text, Config& config)
{
    while (text != nullptr && *text != '\0' && config.absentCount < MAX_ABSENT) {
        Absent a{};
        if (!parse_location(text, a.port, a.address)) {
            return;
        }
        config.absent[config.absentCount++] = a;
        text = *text == ',' ? text + 1 : text;
    }
}

unsigned environment_number(const char* name)
{
    const char* text = std::getenv(name);
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : 0;
}

// Defined for the effect of its initialiser, which must fill the configuration and register the
// handlers before a command arrives.
[[maybe_unused]] const bool g_registered = [] {
    parse_registers(std::getenv("VORQI_EMU_I2C_REGS"), g_environment);
    parse_absent(std::getenv("VORQI_EMU_I2C_ABSENT"), g_environment);
    g_environment.stuckFull = environment_number("VORQI_EMU_I2C_FULL") != 0;
    g_environment.extraBytes = environment_number("VORQI_EMU_I2C_EXTRA");
    g_config = g_environment;
    return EmuRegisters::onWrite(EMU_BAR2, I2C_WR, &on_command) && EmuRegisters::onWrite(EMU_BAR2, I2C_RD, &on_pop) &&
           EmuRegisters::onReset(&on_reset);
}();

}  // namespace

void EmuI2c::setRegisterForTest(unsigned port, uint8_t address, uint8_t reg, uint16_t value)
{
    lock();
    const Override o{port, address, reg, value};
    if (g_config.overrideCount < MAX_OVERRIDES) {
        g_config.overrides[g_config.overrideCount++] = o;
    }
    // Reaches the devices already built on each card; buses not yet built take the setting from
    // g_config in populate.
    for (Bus& bus : g_buses) {
        apply_override(bus, o);
    }
    unlock();
}

void EmuI2c::setAbsentForTest(unsigned port, uint8_t address)
{
    lock();
    if (g_config.absentCount < MAX_ABSENT) {
        // The buses need no change, since find_device consults this list for each command.
        g_config.absent[g_config.absentCount++] = {port, address};
    }
    unlock();
}

void EmuI2c::setStuckFullForTest(bool full)
{
    lock();
    g_config.stuckFull = full;
    unlock();
}

void EmuI2c::setExtraBytesForTest(unsigned count)
{
    lock();
    g_config.extraBytes = count;
    unlock();
}

void EmuI2c::resetForTest()
{
    lock();
    g_config = g_environment;
    for (Bus& bus : g_buses) {
        // Only the devices are rebuilt, at the next command. Channel masks and unread bytes last
        // until a register reset.
        bus.populated = false;
    }
    g_logCount = 0;
    unlock();
}

std::vector<uint64_t> EmuI2c::commandsForTest()
{
    std::vector<uint64_t> commands;
    // Reserves the largest possible result before locking, so push_back does not allocate while
    // other threads spin.
    commands.reserve(LOG_SIZE);
    lock();
    // After 8200 commands this is 8: the loop reads slots 8 to 8191, then 0 to 7, oldest first.
    const size_t first = g_logCount > LOG_SIZE ? g_logCount - LOG_SIZE : 0;
    for (size_t i = first; i < g_logCount; ++i) {
        commands.push_back(g_log[i % LOG_SIZE]);
    }
    unlock();
    return commands;
}

void EmuI2c::clearCommandsForTest()
{
    lock();
    g_logCount = 0;
    unlock();
}

}  // namespace varek::emu
