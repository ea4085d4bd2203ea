/*
 * Reaches the I2C devices on the card through two FIFO registers, I2C_WR for commands and I2C_RD
 * for replies, both accessed by name with cfg_set_reg() and cfg_get_reg(). Calls that take a
 * device string first resolve it and set the bus switches, then use the address-level transfers
 * that can also be called directly. A read queues a command, waits for the reply FIFO to fill and
 * pops one byte at a time, using the empty flag to confirm that the reply had the expected length.
 */
#include <sys/time.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "card/I2cDevices.h"
#include "card/TavlorCard.h"

namespace {

// In a command word, bit 0 marks a read, the device address starts at bit 1, the register or first
// byte at bit 8 and the next byte at bit 16. I2C_FULL is tested in what I2C_WR reads back;
// I2C_EMPTY and I2C_DATA belong to I2C_RD words.
constexpr uint64_t I2C_READ = 1ull << 0;
constexpr uint64_t I2C_TWO_BYTES = 1ull << 24;
constexpr uint64_t I2C_FULL = 1ull << 25;
constexpr uint64_t I2C_THREE_BYTES = 1ull << 26;
constexpr uint64_t I2C_EMPTY = 0x100;
constexpr uint64_t I2C_DATA = 0xFF;
constexpr uint64_t I2C_POP = 1;
constexpr unsigned I2C_FLUSH_LIMIT = 16;
constexpr auto COMMAND_DELAY = std::chrono::microseconds(1000);
constexpr auto POLL_DELAY = std::chrono::microseconds(100);
constexpr long WAIT_LIMIT_SECONDS = 1;
constexpr const char* I2C_WR = "I2C_WR";
constexpr const char* I2C_RD = "I2C_RD";

[[noreturn]] void fail(const std::string& message)
{
    throw TavlorException(CARD_ERR_I2C, message);
}

// Addresses must be 7-bit values: 0x50 becomes 0xA0, while a set top bit would run into the
// register field at bit 8.
uint64_t address_bits(uint8_t address)
{
    return static_cast<uint64_t>(address) << 1;
}

std::string device_and_register(uint8_t address, uint8_t reg)
{
    std::ostringstream text;
    text << ", device=0x" << std::hex << unsigned{address} << " reg=0x" << unsigned{reg};
    return text.str();
}

// One-shot watchdog on the process's user CPU time, so that a poll loop that
// keeps the process busy cannot spin for ever on a wedged FIFO.
void arm_watchdog(long seconds)
{
    itimerval timer{};
    timer.it_value.tv_sec = seconds;
    setitimer(ITIMER_VIRTUAL, &timer, nullptr);
}

// Resolves the device string, sets the card type's switches for it and
// returns its address.
uint8_t select_device(TavlorCard& card, const char* device)
{
    uint8_t switch1 = 0;
    uint8_t switch2 = 0;
    uint8_t switch3 = 0;
    uint8_t address = 0;
    const int status = card.i2c_parse_address_string(device, &switch1, &switch2, &switch3, &address);
    if (status == I2C_PARSE_BAD_PORT) {
        fail("Invalid I2C port");
    }
    if (status == I2C_PARSE_BAD_ADDRESS) {
        fail("Invalid I2C address");
    }
    if (status != I2C_PARSE_OK) {
        fail("I2C device \"" + std::string(device != nullptr ? device : "") + "\" unknown");
    }
    // Set afresh on each call with a device string, so no such call relies on the path the
    // previous one left.
    card.i2c_set_switches(switch1, switch2, switch3);
    return address;
}

void command(TavlorCard& card, uint64_t word)
{
    card.i2c_wait_not_full();
    card.cfg_set_reg(I2C_WR, word);
    std::this_thread::sleep_for(COMMAND_DELAY);
}

// Pops by writing I2C_RD and then, after the delay, reading the same register: bits 0 to 7 are the
// byte, and bit 8 tells that nothing is left behind it.
uint64_t pop(TavlorCard& card)
{
    card.cfg_set_reg(I2C_RD, I2C_POP);
    std::this_thread::sleep_for(COMMAND_DELAY);
    return card.cfg_get_reg(I2C_RD);
}

// For a single byte from register 0x10 of device 0x50 the word is 0x10010A1. Returning only once
// I2C_RD is not empty means that the caller's first pop has a byte to fetch.
void start_read(TavlorCard& card, uint8_t address, uint8_t reg, bool several)
{
    card.i2c_wait_not_full();
    uint64_t word = I2C_READ | address_bits(address) | (uint64_t{reg} << 8) | I2C_TWO_BYTES;
    if (several) {
        word |= I2C_THREE_BYTES;
    }
    card.cfg_set_reg(I2C_WR, word);
    card.i2c_wait_not_empty();
}

// Gives up after a second of processor time or a second of wall time,
// whichever comes first: the poll sleeps between reads, so on an idle
// machine the processor-time watchdog alone would take minutes to fire.
void wait_for_fifo(TavlorCard& card, const char* reg, uint64_t busy_bit, const char* timeout_message,
                   void (*watchdog_clear)(), bool (*watchdog_expired)())
{
    watchdog_clear();
    arm_watchdog(WAIT_LIMIT_SECONDS);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_LIMIT_SECONDS);
    while ((card.cfg_get_reg(reg) & busy_bit) != 0) {
        std::this_thread::sleep_for(POLL_DELAY);
        if (watchdog_expired() || std::chrono::steady_clock::now() >= deadline) {
            // Disarmed before throwing, so that the timer does not go off later in unrelated work.
            arm_watchdog(0);
            fail(timeout_message);
        }
    }
    arm_watchdog(0);
}

}  // namespace

int TavlorCard::i2c_parse_address_string(const char* device, unsigned char* switch1, unsigned char* switch2,
                                         unsigned char* switch3, unsigned char* address)
{
    return I2cDevices::parse_address_string(m_cardType, device, switch1, switch2, switch3, address);
}

// Sends each switch its byte as a one-byte write without a register. The card type decides how
// many switches there are; surplus bytes are ignored, and the count must stay within
// I2C_SWITCH_COUNT, the size of both arrays.
void TavlorCard::i2c_set_switches(uint8_t switch1, uint8_t switch2, uint8_t switch3)
{
    uint8_t addresses[I2C_SWITCH_COUNT];
    const int switches = I2cDevices::switch_addresses(m_cardType, addresses);
    const uint8_t bytes[I2C_SWITCH_COUNT] = {switch1, switch2, switch3};
    for (int i = 0; i < switches; ++i) {
        i2c_write_byte(addresses[i], bytes[i]);
    }
}

void TavlorCard::i2c_write(const char* device, uint8_t reg, uint8_t data)
{
    const uint8_t address = select_device(*this, device);
    i2c_write_byte(address, reg, data);
}

void TavlorCard::i2c_write(const char* device, uint8_t reg, unsigned char* data, int count)
{
    if (data == nullptr || count < 1) {
        fail("i2c_write(): no data to write");
    }
    const uint8_t address = select_device(*this, device);
    i2c_write_bytes(address, reg, count, data);
}

void TavlorCard::i2c_read(const char* device, uint8_t reg, unsigned char* buffer, int count)
{
    if (buffer == nullptr || count < 1) {
        fail("i2c_read(): no room to read into");
    }
    const uint8_t address = select_device(*this, device);
    i2c_read_bytes(address, reg, count, buffer);
}

void TavlorCard::i2c_write_byte(uint8_t address, uint8_t byte)
{
    command(*this, address_bits(address) | (uint64_t{byte} << 8));
}

// Writing 0x12 to register 0x06 of device 0x50 gives the word 0x11206A0.
void TavlorCard::i2c_write_byte(uint8_t address, uint8_t reg, uint8_t byte)
{
    command(*this, address_bits(address) | (uint64_t{reg} << 8) | (uint64_t{byte} << 16) | I2C_TWO_BYTES);
}

void TavlorCard::i2c_write_bytes(uint8_t address, uint8_t reg, int count, unsigned char* data)
{
    if (data == nullptr || count < 1) {
        fail("i2c_write_bytes(): no data to write");
    }
    if (count < 2) {
        command(*this, address_bits(address) | (uint64_t{reg} << 8) | (uint64_t{data[0]} << 16) | I2C_TWO_BYTES);
    } else {
        command(*this, address_bits(address) | (uint64_t{reg} << 8) | (uint64_t{data[0]} << 16) |
                           (uint64_t{data[1]} << 27) | I2C_THREE_BYTES);
    }
}

uint64_t TavlorCard::i2c_read_byte(uint8_t address, uint8_t reg)
{
    start_read(*this, address, reg, false);
    const uint64_t word = pop(*this);
    // One byte was requested, so the flag must be set on it. Otherwise the FIFO is drained before
    // throwing, so that the surplus does not show up in the next read.
    if ((word & I2C_EMPTY) == 0) {
        i2c_flush(nullptr);
        fail("i2c_read_byte(): I2C_EMPTY_FLAG *not* set" + device_and_register(address, reg));
    }
    return word;
}

void TavlorCard::i2c_read_bytes(uint8_t address, uint8_t reg, int count, unsigned char* buffer)
{
    if (buffer == nullptr || count < 1) {
        fail("i2c_read_bytes(" + std::to_string(count) + "): no room to read into");
    }
    start_read(*this, address, reg, count > 1);
    for (int i = 0; i < count; ++i) {
        const uint64_t word = pop(*this);
        buffer[i] = static_cast<unsigned char>(word & I2C_DATA);
        const bool last = i == count - 1;
        // Running empty early needs no flush, as nothing is left; the bytes read so far stay in
        // buffer.
        if (!last && (word & I2C_EMPTY) != 0) {
            fail("i2c_read_bytes(" + std::to_string(count) + "): I2C_EMPTY_FLAG, but more expected" +
                 device_and_register(address, reg));
        }
        if (last && (word & I2C_EMPTY) == 0) {
            unsigned flushed = 0;
            i2c_flush(&flushed);
            fail("i2c_read_bytes(" + std::to_string(count) + "): I2C_EMPTY_FLAG *not* set" +
                 device_and_register(address, reg) + ", flushed " + std::to_string(flushed) + " bytes");
        }
    }
}

// Starts with a read that pops nothing, so an empty FIFO gives true and a count of 0. The limit of
// 16 pops ends the loop on a FIFO that keeps reporting data; the result is then false. count may
// be null.
bool TavlorCard::i2c_flush(unsigned int* count)
{
    uint64_t word = cfg_get_reg(I2C_RD);
    unsigned pops = 0;
    while ((word & I2C_EMPTY) == 0 && pops < I2C_FLUSH_LIMIT) {
        word = pop(*this);
        ++pops;
    }
    if (count != nullptr) {
        *count = pops;
    }
    return (word & I2C_EMPTY) != 0;
}

void TavlorCard::i2c_wait_not_full()
{
    wait_for_fifo(*this, I2C_WR, I2C_FULL, "Timeout I2C-wait-not-full", &watchdog_clear, &watchdog_expired);
}

void TavlorCard::i2c_wait_not_empty()
{
    wait_for_fifo(*this, I2C_RD, I2C_EMPTY, "Timeout I2C-wait-not-empty", &watchdog_clear, &watchdog_expired);
}
