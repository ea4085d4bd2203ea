/*
 * Drives the card's I2C calls against an emulated bus and checks the exact command words sent, the
 * data returned and the error texts. A call that takes a device string first resolves it, then
 * writes the switch masks, then addresses the device; calls that take a raw address skip the first
 * two steps and use whatever switch setting is in place. Faults are injected through static EmuI2c
 * setters, and commandsForTest returns the log of words that reached the bus. Most tests open the
 * card per case and close it again, so the cases stay separate.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/unit/regs_card_fixture.h"

namespace {

using I2cTransactions = RegsCardFixture;

constexpr uint64_t I2C_WR = 0x1310;
// Reading I2C_WR gives status rather than the last command; the watchdog test expects this bit
// while the emulator is stuck full.
constexpr uint64_t FULL = 1ull << 25;

// The address sits in bits 1 to 7 and bit 0 stays clear for a write. Opening port 0 of the switch
// at 0x77 is 0x77 << 1 | 0x01 << 8 = 0x1EE.
constexpr uint64_t one_byte(uint8_t address, uint8_t byte)
{
    return uint64_t{address} << 1 | uint64_t{byte} << 8;
}

// Bit 24 marks that a register byte precedes the data: address 0x40, register 0x05 and byte 0x0A
// give 0x10A0580.
constexpr uint64_t two_byte(uint8_t address, uint8_t reg, uint8_t byte)
{
    return uint64_t{address} << 1 | uint64_t{reg} << 8 | uint64_t{byte} << 16 | 1ull << 24;
}

// The second data byte starts at bit 27, not 24, because the bits between hold flags; bit 26 marks
// the extra byte. It reaches bit 34, so the word needs 64-bit arithmetic: 0x40, 0x05, 0x12, 0xFF
// give 0x7FC120580.
constexpr uint64_t three_byte(uint8_t address, uint8_t reg, uint8_t d0, uint8_t d1)
{
    return uint64_t{address} << 1 | uint64_t{reg} << 8 | uint64_t{d0} << 16 | uint64_t{d1} << 27 | 1ull << 26;
}

// Bit 0 turns the word into a read, and bit 26 asks for more than one byte. One byte from register
// 0xFE of device 0x48 is 0x100FE91.
constexpr uint64_t read_command(uint8_t address, uint8_t reg, bool several)
{
    return 1 | uint64_t{address} << 1 | uint64_t{reg} << 8 | 1ull << 24 | (several ? 1ull << 26 : 0);
}

struct CommandCase {
    const char* what;
    uint32_t card_type;
    std::function<void(TavlorCard&)> call;
    std::vector<uint64_t> commands;
};

TEST_F(I2cTransactions, CommandWordsAreBitExact)
{
    // Switch words come before the device word, in switch order. A switch with no port selected is
    // still written with 0, as on 128, so that a channel left open earlier cannot stay connected.
    // The raw-address calls i2c_write_bytes and i2c_write_byte send no switch words, and type 105
    // has no switch to write to.
    const std::vector<CommandCase> cases = {
        {"two-byte write by port:address",
         182,
         [](TavlorCard& c) { c.i2c_write("0:0x40", 0x05, uint8_t{0x0A}); },
         {one_byte(0x77, 0x01), two_byte(0x40, 0x05, 0x0A)}},
        {"three-byte write",
         182,
         [](TavlorCard& c) {
             unsigned char data[2] = {0x12, 0xFF};
             c.i2c_write("0:0x40", 0x05, data, 2);
         },
         {one_byte(0x77, 0x01), three_byte(0x40, 0x05, 0x12, 0xFF)}},
        {"write_bytes with one byte",
         182,
         [](TavlorCard& c) {
             unsigned char data[1] = {0x33};
             c.i2c_write_bytes(0x41, 0x07, 1, data);
         },
         {two_byte(0x41, 0x07, 0x33)}},
        {"read of two bytes",
         182,
         [](TavlorCard& c) {
             unsigned char buffer[2];
             c.i2c_read("0:0x40", 0x02, buffer, 2);
         },
         {one_byte(0x77, 0x01), read_command(0x40, 0x02, true)}},
        {"read of one byte by name",
         182,
         [](TavlorCard& c) {
             unsigned char buffer[1];
             c.i2c_read("temp_mgtavcc", 0xFE, buffer, 1);
         },
         {one_byte(0x77, 0x02), read_command(0x48, 0xFE, false)}},
        {"one-byte write without a register",
         182,
         [](TavlorCard& c) { c.i2c_write_byte(0x20, 0x07); },
         {one_byte(0x20, 0x07)}},
        {"two switches on 709",
         709,
         [](TavlorCard& c) { c.i2c_write("sfp1-1", 0x10, uint8_t{0x01}); },
         {one_byte(0x74, 0x10), one_byte(0x75, 0x01), two_byte(0x50, 0x10, 0x01)}},
        {"numeric port1:port2 on 709",
         709,
         [](TavlorCard& c) { c.i2c_write("1:2:0x50", 0, uint8_t{9}); },
         {one_byte(0x74, 0x02), one_byte(0x75, 0x04), two_byte(0x50, 0, 9)}},
        {"three switches on 128",
         128,
         [](TavlorCard& c) { c.i2c_write("QSFP4_I2C", 0x7F, uint8_t{0x80}); },
         {one_byte(0x74, 0), one_byte(0x75, 0), one_byte(0x76, 0x80), two_byte(0x50, 0x7F, 0x80)}},
        {"one switch on 711",
         711,
         [](TavlorCard& c) { c.i2c_write("3rd rx", 1, uint8_t{2}); },
         {one_byte(0x70, 0x08), two_byte(0x32, 1, 2)}},
        {"no switch on 105", 105, [](TavlorCard& c) { c.i2c_set_switches(0xFF, 0xFF, 0xFF); }, {}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.card_type);
        c.call(card);
        // The whole log is compared, so an extra, missing or reordered word fails the case.
        EXPECT_EQ(varek::emu::EmuI2c::commandsForTest(), c.commands);
        card.card_close();
    }
}

struct DeviceErrorCase {
    uint32_t card_type;
    const char* device;
    const char* message;
};

TEST_F(I2cTransactions, BadDeviceStringsFailBeforeAnyCommand)
{
    // A card type without a table reports the same "unknown" text as a name that is not in the
    // table, even for the numeric form 3:0x50.
    const DeviceErrorCase cases[] = {
        {182, "x:0x50", "Invalid I2C port"},
        {182, "1:y:0x50", "Invalid I2C port"},
        {182, "3:0x50z", "Invalid I2C address"},
        {182, "0x3:080", "Invalid I2C address"},
        {182, "3:0x80", "Invalid I2C address"},
        {182, "3:300", "Invalid I2C address"},
        {182, "no_such_device", "I2C device \"no_such_device\" unknown"},
        {709, "sfp1_1", "I2C device \"sfp1_1\" unknown"},
        {105, "3:0x50", "I2C device \"3:0x50\" unknown"},
        {105, "SFP1-1", "I2C device \"SFP1-1\" unknown"},
    };
    for (const DeviceErrorCase& c : cases) {
        SCOPED_TRACE(c.device);
        open(c.card_type);
        unsigned char buffer[2] = {0, 0};
        expect_error([&] { card.i2c_read(c.device, 0, buffer, 1); }, CARD_ERR_I2C, c.message);
        expect_error([&] { card.i2c_write(c.device, 0, uint8_t{1}); }, CARD_ERR_I2C, c.message);
        // An empty log proves that the string is resolved before the switches are touched, so a
        // bad string leaves the bus as it was.
        EXPECT_TRUE(varek::emu::EmuI2c::commandsForTest().empty());
        card.card_close();
    }
}

TEST_F(I2cTransactions, ReadsReturnWhatTheDeviceHolds)
{
    open(182);
    unsigned char buffer[2] = {0, 0};
    card.i2c_read("power_12p0v", 0xFE, buffer, 2);
    EXPECT_EQ(buffer[0], 0x54);
    EXPECT_EQ(buffer[1], 0x49);
    unsigned char data[2] = {0xBE, 0xEF};
    card.i2c_write("0:0x40", 0x05, data, 2);
    card.i2c_read("0:0x40", 0x05, buffer, 2);
    EXPECT_EQ(buffer[0], 0xBE);
    EXPECT_EQ(buffer[1], 0xEF);
    // i2c_read_byte takes a raw address, so port 1 must be opened by hand first: 1 << 1 = 0x02.
    card.i2c_set_switches(0x02, 0, 0);
    // The result carries bit 8 on top of the data byte, so a reading of 40 comes back as 0x128 and
    // must be masked before use as a byte.
    EXPECT_EQ(card.i2c_read_byte(0x48, 0x00), 0x100u | 40u);
    // The value 99 shows that the count is written even when nothing was waiting.
    unsigned flushed = 99;
    EXPECT_TRUE(card.i2c_flush(&flushed));
    EXPECT_EQ(flushed, 0u);
}

struct FifoFaultCase {
    const char* what;
    unsigned extra;
    int count;
    const char* message;
    unsigned left_for_flush;
    bool flush_empties;
};

TEST_F(I2cTransactions, StrayOrMissingBytesAreReportedAndFlushed)
{
    // One flush removes at most 16 bytes. With 20 stray bytes the failed read drops 16 and the
    // later flush finds 4. With 40, the read drops 16, the flush another 16, and 8 remain, so the
    // flush returns false. Asking for too many bytes reports the shortage and has nothing to
    // flush.
    const FifoFaultCase cases[] = {
        {"one stray byte", 1, 1, "i2c_read_bytes(1): I2C_EMPTY_FLAG *not* set, device=0x48 reg=0x1, flushed 1 bytes", 0,
         true},
        {"more asked than sent", 0, 3, "i2c_read_bytes(3): I2C_EMPTY_FLAG, but more expected, device=0x48 reg=0x1", 0,
         true},
        {"flush stops at 16", 20, 1,
         "i2c_read_bytes(1): I2C_EMPTY_FLAG *not* set, device=0x48 reg=0x1, flushed 16 bytes", 4, true},
        {"flush gives up", 40, 1, "i2c_read_bytes(1): I2C_EMPTY_FLAG *not* set, device=0x48 reg=0x1, flushed 16 bytes",
         16, false},
    };
    for (const FifoFaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        varek::emu::EmuI2c::setExtraBytesForTest(c.extra);
        open(182);
        card.i2c_set_switches(0x02, 0, 0);
        unsigned char buffer[4] = {0, 0, 0, 0};
        expect_error([&] { card.i2c_read_bytes(0x48, 0x01, c.count, buffer); }, CARD_ERR_I2C, c.message);
        // Bytes received before the fault was noticed are already in the caller's buffer, although
        // the call fails.
        EXPECT_EQ(buffer[0], 50);
        unsigned flushed = 99;
        EXPECT_EQ(card.i2c_flush(&flushed), c.flush_empties);
        EXPECT_EQ(flushed, c.left_for_flush);
        card.card_close();
    }
}

TEST_F(I2cTransactions, ReadByteFlushesAfterStrayBytes)
{
    varek::emu::EmuI2c::setExtraBytesForTest(3);
    open(182);
    card.i2c_set_switches(0x02, 0, 0);
    expect_error([&] { card.i2c_read_byte(0x4E, 0xFD); }, CARD_ERR_I2C,
                 "i2c_read_byte(): I2C_EMPTY_FLAG *not* set, device=0x4e reg=0xfd");
    // The failed read has already dropped the three stray bytes, so this flush finds none. The
    // count pointer is optional, as the null call shows.
    unsigned flushed = 99;
    EXPECT_TRUE(card.i2c_flush(&flushed));
    EXPECT_EQ(flushed, 0u);
    EXPECT_TRUE(card.i2c_flush(nullptr));
}

TEST_F(I2cTransactions, MissingBuffersAndCountsAreRefused)
{
    open(182);
    unsigned char byte = 0;
    expect_error([&] { card.i2c_read("0:0x40", 0, nullptr, 1); }, CARD_ERR_I2C, "i2c_read(): no room to read into");
    expect_error([&] { card.i2c_read("0:0x40", 0, &byte, 0); }, CARD_ERR_I2C, "i2c_read(): no room to read into");
    expect_error([&] { card.i2c_write("0:0x40", 0, &byte, -1); }, CARD_ERR_I2C, "i2c_write(): no data to write");
    expect_error([&] { card.i2c_read_bytes(0x40, 0, 0, &byte); }, CARD_ERR_I2C,
                 "i2c_read_bytes(0): no room to read into");
    expect_error([&] { card.i2c_write_bytes(0x40, 0, 2, nullptr); }, CARD_ERR_I2C,
                 "i2c_write_bytes(): no data to write");
    // Even the calls by device string sent nothing: arguments are checked before the switches are
    // set.
    EXPECT_TRUE(varek::emu::EmuI2c::commandsForTest().empty());
}

TEST_F(I2cTransactions, WaitsGiveUpWhenTheWatchdogFires)
{
    open(182);
    varek::emu::EmuI2c::setStuckFullForTest(true);
    card.registers_reset();
    EXPECT_EQ(peek(I2C_WR), FULL);
    // The write waits for room before sending, so a bus that stays full must end in a timeout with
    // no word logged.
    with_cpu_load(
        [&] { expect_error([&] { card.i2c_write_byte(0x40, 0x01); }, CARD_ERR_I2C, "Timeout I2C-wait-not-full"); });
    EXPECT_TRUE(varek::emu::EmuI2c::commandsForTest().empty());
    card.card_close();

    // The full state has to be cleared here, or the switch write would time out first and the wait
    // for data would not be reached.
    varek::emu::EmuI2c::setStuckFullForTest(false);
    varek::emu::EmuI2c::setAbsentForTest(0, 0x42);
    open(182);
    card.registers_reset();
    EXPECT_EQ(peek(I2C_WR), 0u);
    unsigned char buffer[2];
    with_cpu_load([&] {
        expect_error([&] { card.i2c_read("power_mgtavcc", 0x00, buffer, 2); }, CARD_ERR_I2C,
                     "Timeout I2C-wait-not-empty");
    });
    // The switch word and the read command both went out; only the answer is missing.
    EXPECT_EQ(varek::emu::EmuI2c::commandsForTest().size(), 2u);
}

// Without a busy thread the poll, which sleeps between reads, uses almost no
// processor time: the processor-time watchdog alone would let an idle
// process wait for minutes. The waits must also end after a second of wall
// time, with the same text, and leave the process-wide timer disarmed.
TEST_F(I2cTransactions, WaitsGiveUpAfterASecondOfWallTimeWhenIdle)
{
    struct Case {
        const char* text;
        bool stuck_full;
        std::function<void(TavlorCard&)> call;
    };
    const Case cases[] = {
        {"Timeout I2C-wait-not-full", true, [](TavlorCard& c) { c.i2c_write_byte(0x40, 0x01); }},
        {"Timeout I2C-wait-not-empty", false,
         [](TavlorCard& c) {
             unsigned char buffer[2];
             c.i2c_read("power_mgtavcc", 0x00, buffer, 2);
         }},
    };
    // Far above the one-second limit under test, so a slow machine does not fail the case.
    constexpr auto LIMIT = std::chrono::seconds(20);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        varek::emu::EmuI2c::setStuckFullForTest(test.stuck_full);
        varek::emu::EmuI2c::setAbsentForTest(0, 0x42);
        open(182);
        card.registers_reset();
        const auto start = std::chrono::steady_clock::now();
        // The call runs on its own thread so that this one can time it. The lambda's references
        // stay valid even if the assertion below returns early, because the destructor of a future
        // from std::async waits for the task.
        auto waiting =
            std::async(std::launch::async, [&] { expect_error([&] { test.call(card); }, CARD_ERR_I2C, test.text); });
        ASSERT_EQ(waiting.wait_for(LIMIT), std::future_status::ready)
            << "the wait did not give up within " << LIMIT.count() << " s of wall time";
        // Joins the task and rethrows anything it threw, so the timer is inspected only after the
        // call has ended.
        waiting.get();
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
            << "the wait gave up before its second was over";
        // ITIMER_VIRTUAL belongs to the process, not to a thread, so the setting used by the
        // worker is visible here. A zero it_value means disarmed; a timer left running could fire
        // during later, unrelated code.
        itimerval timer{};
        getitimer(ITIMER_VIRTUAL, &timer);
        EXPECT_EQ(timer.it_value.tv_sec, 0);
        EXPECT_EQ(timer.it_value.tv_usec, 0) << "the processor-time watchdog is left armed";
        card.card_close();
    }
}

}  // namespace
