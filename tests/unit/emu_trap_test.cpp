// The emulator's decoding of the stores into a register window, and stores
// of every width through a mapped window, wherever its page puts it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"
#include "emu/EmuInstruction.h"
#include "emu/EmuRegisters.h"
#include "card/TavlorCard.h"

namespace {

using varek::emu::EmuControl;
using varek::emu::EmuInstruction;

// Checks how the emulator decodes x86-64 stores, first on bare instruction bytes and then by real
// stores into mapped card windows. The decoder tests hand bytes to decode and compare the width,
// the length and the value that storeValue takes from a saved register context. The window tests
// store through the mapping and look at the register from the emulator's side with peekForTest, or
// set it there with pokeForTest and load it back. The emulator is reset, and configured where
// needed, before the card is opened.
struct DecodeCase {
    const char* name;
    std::vector<uint8_t> code;
    // Bytes stored to memory, not the size of the immediate: the quadword immediate case stores 8
    // bytes from a 4-byte constant.
    unsigned size;
    // Bytes of the whole instruction. The word store with SIB and disp32 has prefix, opcode, ModRM
    // and SIB, one byte each, and 4 of displacement: 8.
    unsigned length;
};

class EmuDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(EmuDecodeTest, ReadsSizeAndLength)
{
    std::vector<uint8_t> code = GetParam().code;
    // decode gets a pointer and no length, so it may look beyond a short instruction. An x86
    // instruction has at most 15 bytes; the nops up to 16 keep such reads inside the vector and
    // must not be counted in the length.
    code.resize(16, 0x90);
    EmuInstruction instruction;
    ASSERT_TRUE(instruction.decode(code.data()));
    EXPECT_EQ(instruction.size(), GetParam().size);
    EXPECT_EQ(instruction.length(), GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, EmuDecodeTest,
    ::testing::Values(
        DecodeCase{"StoreQwordRegister", {0x48, 0x89, 0x10}, 8, 3},
        DecodeCase{"StoreDwordDisp8", {0x89, 0x50, 0x18}, 4, 3},
        DecodeCase{"StoreWordSibDisp32", {0x66, 0x89, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00}, 2, 8},
        DecodeCase{"StoreByteHighRegister", {0x88, 0x20}, 1, 2},
        DecodeCase{"StoreQwordImmediate", {0x48, 0xC7, 0x00, 0x01, 0x00, 0x00, 0x00}, 8, 7},
        DecodeCase{"StoreDwordImmediateDisp32", {0xC7, 0x80, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 4, 10},
        DecodeCase{"StoreByteImmediate", {0xC6, 0x40, 0x10, 0x7F}, 1, 4},
        DecodeCase{"StoreRipRelative", {0x4C, 0x89, 0x05, 0x00, 0x00, 0x00, 0x00}, 8, 7}),
    [](const auto& item) { return std::string(item.param.name); });

TEST(EmuDecode, RefusesWhatItCannotEmulate)
{
    // The second entry has the opcode of the quadword store accepted above; only its ModRM byte,
    // 0xC0 instead of 0x10, names a register as the target. The lock and exchange forms also read
    // memory, so treating them as plain stores would lose half their effect.
    const std::vector<uint8_t> codes[] = {{0xF0, 0x48, 0x09, 0x07, 0x90, 0x90},   // lock or
                                          {0x48, 0x89, 0xC0, 0x90, 0x90, 0x90},   // register to register
                                          {0x48, 0x87, 0x07, 0x90, 0x90, 0x90},   // exchange
                                          {0x48, 0x8B, 0x07, 0x90, 0x90, 0x90},   // load
                                          {0x0F, 0x11, 0x07, 0x90, 0x90, 0x90}};  // vector store
    for (const std::vector<uint8_t>& code : codes) {
        EmuInstruction instruction;
        EXPECT_FALSE(instruction.decode(code.data())) << std::hex << int{code[0]} << " " << int{code[1]};
    }
}

TEST(EmuDecode, StoreValueFollowsTheProcessorsRegisterRules)
{
    // All other registers are zero, so a value taken from the wrong one shows as 0.
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(0x1111111111112211);
    EmuInstruction instruction;
    // Without a REX prefix, register number 4 in a byte store is AH, bits 8 to 15 of RAX: 0x22
    // here, while AL is 0x11.
    const uint8_t high_byte[] = {0x88, 0x27, 0x90};  // mov [rdi], ah
    ASSERT_TRUE(instruction.decode(high_byte));
    EXPECT_EQ(instruction.storeValue(context), 0x22u);

    context.uc_mcontext.gregs[REG_R9] = static_cast<greg_t>(0x0123456789ABCDEF);
    // The REX byte 0x44 turns register 1 into 9; if it were ignored, the value would come from CX,
    // which is 0. The 0x66 prefix cuts R9 to its low 16 bits, 0xCDEF.
    const uint8_t store[] = {0x66, 0x44, 0x89, 0x0F, 0x90};  // mov [rdi], r9w
    ASSERT_TRUE(instruction.decode(store));
    EXPECT_EQ(instruction.storeValue(context), 0xCDEFu);

    const uint8_t negative[] = {0x48, 0xC7, 0x07, 0xFF, 0xFF, 0xFF, 0xFF};  // mov qword [rdi], -1
    // The same object decodes a third instruction, so nothing of the earlier ones may remain in
    // it.
    ASSERT_TRUE(instruction.decode(negative));
    EXPECT_EQ(instruction.storeValue(context), ~uint64_t{0}) << "a 32-bit immediate is sign-extended";
}

class EmuWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EmuControl::resetForTest();
        card.card_open(0, 0, false);
        bar0 = static_cast<uint8_t*>(card.openBackDoor(0));
    }
    void TearDown() override { card.card_close(); }

    TavlorCard card;
    uint8_t* bar0 = nullptr;
};

// A register no firmware part reacts to (BUSY_THRESHOLD_ASSERT).
constexpr uint64_t SCRATCH = 0x470;

TEST_F(EmuWindowTest, StoresOfEveryWidthReachTheRegister)
{
    // volatile keeps every store at its written width and makes the load real; otherwise the
    // compiler could merge the stores or answer the load from what it just stored.
    volatile auto* word = reinterpret_cast<volatile uint64_t*>(bar0 + SCRATCH);
    *word = 0x1122334455667788;
    EXPECT_EQ(EmuControl::peekForTest(0, varek::emu::EMU_BAR0, SCRATCH), 0x1122334455667788u);
    *reinterpret_cast<volatile uint32_t*>(bar0 + SCRATCH + 4) = 0xAABBCCDD;
    *reinterpret_cast<volatile uint16_t*>(bar0 + SCRATCH) = 0xEEFF;
    *reinterpret_cast<volatile uint8_t*>(bar0 + SCRATCH + 2) = 0x01;
    // From 0x1122334455667788, the dword at 4 replaces 11223344, the word at 0 replaces 7788 and
    // the byte at 2 replaces 66. Byte 3, 0x55, was never stored to again and must survive.
    EXPECT_EQ(*word, 0xAABBCCDD5501EEFFu) << "loads see the stores";
    TavlorCard::reg_write64(bar0, SCRATCH, 7);
    EXPECT_EQ(TavlorCard::reg_read64(bar0, SCRATCH), 7u);
}

TEST_F(EmuWindowTest, ReadOnlyRegistersKeepTheirValue)
{
    const uint64_t version = TavlorCard::reg_read64(card.openBackDoor(2), 0);
    // The value must differ from the version already there, or a store that got through would go
    // unnoticed.
    TavlorCard::reg_write64(card.openBackDoor(2), 0, 0x0100);
    EXPECT_EQ(TavlorCard::reg_read64(card.openBackDoor(2), 0), version);
    TavlorCard::reg_write64(bar0, 0x200, 0x1234);
    EXPECT_EQ(card.dma_get_fw_ptr(0), 0u) << "FW_POINTER is the card's";
}

// A fault outside the windows is the program's own: it must still end the
// program (or reach the handler that was there before) and not be emulated.
TEST_F(EmuWindowTest, FaultsElsewhereStillCrash)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The page is mapped but allows no access, so a store to it is sure to fault at an address
    // outside every window.
    void* guard = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    // A store that must be emulated comes first, so that the stray one below meets an emulator
    // already handling faults.
    TavlorCard::reg_write64(bar0, SCRATCH, 1);
    EXPECT_DEATH(TavlorCard::reg_write64(guard, 0, 1), "");
    munmap(guard, 4096);
}

// Windows whose bus address lies off a page start, as on a card with
// windows smaller than a page: the program maps from the start of the page,
// and register 0 sits at the address's offset into it, up to the window's
// last word.
TEST(EmuUnalignedWindow, RegistersSitAtTheBusAddressOffset)
{
    constexpr unsigned long SETCARD = 0x80087902;
    // Less than a page, and a multiple of 8, so that 64-bit registers stay aligned.
    constexpr uint64_t OFFSET = 0x340;
    EmuControl::resetForTest();
    varek::emu::EmuConfig config = EmuControl::configForTest();
    config.windowOffset = OFFSET;
    EmuControl::configureForTest(config);
    const int fd = open("/dev/tavlor", O_RDWR);
    ASSERT_GE(fd, 0);
    card_setup_t setup{};
    ASSERT_EQ(ioctl(fd, SETCARD, &setup), 0);
    const uint64_t addresses[] = {setup.bar0_address, setup.bar1_address, setup.bar2_address};
    for (unsigned bar = 0; bar < varek::emu::EMU_NUM_BARS; ++bar) {
        SCOPED_TRACE("BAR" + std::to_string(bar));
        EXPECT_EQ(addresses[bar] % 4096, OFFSET);
        // The mapping begins OFFSET bytes before the window, because mmap takes only page-aligned
        // file offsets; without the extra length the window's end would not be covered.
        const size_t length = varek::emu::EMU_BAR_SIZE[bar] + OFFSET;
        void* mapping =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(addresses[bar] - OFFSET));
        ASSERT_NE(mapping, MAP_FAILED);
        uint8_t* window = static_cast<uint8_t*>(mapping) + OFFSET;
        const uint64_t last = varek::emu::EMU_BAR_SIZE[bar] - 8;
        // The window's number is part of the value, so a store that lands in another window does
        // not pass for this one.
        TavlorCard::reg_write64(window, last, 0x5A5A0000 + bar);
        EXPECT_EQ(EmuControl::peekForTest(0, bar, last), 0x5A5A0000u + bar);
        EmuControl::pokeForTest(0, bar, last - 8, 0xA5A5);
        EXPECT_EQ(TavlorCard::reg_read64(window, last - 8), 0xA5A5u);
        // The start of the mapping lies 0x340 bytes before register 0. Register 0 must keep its
        // reset value, which is 0x0200 in BAR2 and 0 in the other windows.
        TavlorCard::reg_write64(mapping, 0, 1);
        EXPECT_EQ(EmuControl::peekForTest(0, bar, 0), bar == varek::emu::EMU_BAR2 ? 0x0200u : 0u)
            << "a store before register 0 reached it";
        EXPECT_EQ(munmap(mapping, length), 0);
    }
    close(fd);
    EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});
    // Drops the window offset, so that later tests in this process do not inherit it.
    EmuControl::resetForTest();
}

}  // namespace
