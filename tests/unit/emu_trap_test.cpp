// The emulator's decoding of the instructions that touch a register window,
// and stores and loads of every width through a mapped window.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/ucontext.h>

#include <cstdint>
#include <string>
#include <vector>

#include "card/TavlorCard.h"
#include "emu/EmuControl.h"
#include "emu/EmuInstruction.h"
#include "emu/EmuRegisters.h"

namespace {

using emu::EmuControl;
using emu::EmuInstruction;

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> code;
  bool loads;
  bool stores;
  unsigned size;
  unsigned length;
};

class EmuDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(EmuDecodeTest, ReadsKindSizeAndLength) {
  std::vector<uint8_t> code = GetParam().code;
  code.resize(16, 0x90);
  EmuInstruction instruction;
  ASSERT_TRUE(instruction.decode(code.data()));
  EXPECT_EQ(instruction.loads(), GetParam().loads);
  EXPECT_EQ(instruction.stores(), GetParam().stores);
  EXPECT_EQ(instruction.size(), GetParam().size);
  EXPECT_EQ(instruction.length(), GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, EmuDecodeTest,
    ::testing::Values(DecodeCase{"StoreQwordRegister", {0x48, 0x89, 0x10}, false, true, 8, 3},
                      DecodeCase{"StoreDwordDisp8", {0x89, 0x50, 0x18}, false, true, 4, 3},
                      DecodeCase{"StoreWordSibDisp32", {0x66, 0x89, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00}, false,
                                 true, 2, 8},
                      DecodeCase{"StoreByteHighRegister", {0x88, 0x20}, false, true, 1, 2},
                      DecodeCase{"StoreQwordImmediate", {0x48, 0xC7, 0x00, 0x01, 0x00, 0x00, 0x00}, false, true, 8,
                                 7},
                      DecodeCase{"StoreDwordImmediateDisp32",
                                 {0xC7, 0x80, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
                                 false,
                                 true,
                                 4,
                                 10},
                      DecodeCase{"StoreByteImmediate", {0xC6, 0x40, 0x10, 0x7F}, false, true, 1, 4},
                      DecodeCase{"LoadQwordRipRelative", {0x4C, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x00}, true, false, 8,
                                 7},
                      DecodeCase{"LoadZeroExtendWord", {0x0F, 0xB7, 0x07}, true, false, 2, 3},
                      DecodeCase{"LoadSignExtendDword", {0x48, 0x63, 0x07}, true, false, 4, 3},
                      DecodeCase{"Exchange", {0x48, 0x87, 0x07}, true, true, 8, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmuDecode, RefusesWhatItCannotEmulate) {
  const std::vector<uint8_t> codes[] = {{0xF0, 0x48, 0x09, 0x07, 0x90, 0x90},   // lock or
                                        {0x48, 0x89, 0xC0, 0x90, 0x90, 0x90},   // register to register
                                        {0x0F, 0x10, 0x07, 0x90, 0x90, 0x90}};  // vector load
  for (const std::vector<uint8_t>& code : codes) {
    EmuInstruction instruction;
    EXPECT_FALSE(instruction.decode(code.data())) << std::hex << int{code[0]} << " " << int{code[1]};
  }
}

TEST(EmuDecode, LoadsFollowTheProcessorsRegisterRules) {
  ucontext_t context{};
  context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(0x1111111111111111);
  EmuInstruction instruction;
  const uint8_t dword[] = {0x8B, 0x07, 0x90};  // mov eax, [rdi]
  ASSERT_TRUE(instruction.decode(dword));
  instruction.applyLoad(context, 0xFFFFFFFFAABBCCDD);
  EXPECT_EQ(static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RAX]), 0xAABBCCDDu) << "upper half cleared";

  context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(0x1111111111111111);
  const uint8_t high_byte[] = {0x8A, 0x27, 0x90};  // mov ah, [rdi]
  ASSERT_TRUE(instruction.decode(high_byte));
  instruction.applyLoad(context, 0xEE);
  EXPECT_EQ(static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RAX]), 0x111111111111EE11u);

  context.uc_mcontext.gregs[REG_R9] = static_cast<greg_t>(0x0123456789ABCDEF);
  const uint8_t store[] = {0x66, 0x44, 0x89, 0x0F, 0x90};  // mov [rdi], r9w
  ASSERT_TRUE(instruction.decode(store));
  EXPECT_EQ(instruction.storeValue(context), 0xCDEFu);
}

class EmuWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

TEST_F(EmuWindowTest, StoresOfEveryWidthReachTheRegister) {
  volatile auto* word = reinterpret_cast<volatile uint64_t*>(bar0 + SCRATCH);
  *word = 0x1122334455667788;
  EXPECT_EQ(EmuControl::peekForTest(0, emu::EMU_BAR0, SCRATCH), 0x1122334455667788u);
  *reinterpret_cast<volatile uint32_t*>(bar0 + SCRATCH + 4) = 0xAABBCCDD;
  *reinterpret_cast<volatile uint16_t*>(bar0 + SCRATCH) = 0xEEFF;
  *reinterpret_cast<volatile uint8_t*>(bar0 + SCRATCH + 2) = 0x01;
  EXPECT_EQ(*word, 0xAABBCCDD5501EEFFu) << "loads see the stores";
  TavlorCard::reg_write64(bar0, SCRATCH, 7);
  EXPECT_EQ(TavlorCard::reg_read64(bar0, SCRATCH), 7u);
}

TEST_F(EmuWindowTest, ReadOnlyRegistersKeepTheirValue) {
  const uint64_t version = TavlorCard::reg_read64(card.openBackDoor(2), 0);
  TavlorCard::reg_write64(card.openBackDoor(2), 0, 0x0100);
  EXPECT_EQ(TavlorCard::reg_read64(card.openBackDoor(2), 0), version);
  TavlorCard::reg_write64(bar0, 0x200, 0x1234);
  EXPECT_EQ(card.dma_get_fw_ptr(0), 0u) << "FW_POINTER is the card's";
}

// A fault outside the windows is the program's own: it must still end the
// program (or reach the handler that was there before) and not be emulated.
TEST_F(EmuWindowTest, FaultsElsewhereStillCrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* guard = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(guard, MAP_FAILED);
  TavlorCard::reg_write64(bar0, SCRATCH, 1);
  EXPECT_DEATH(TavlorCard::reg_write64(guard, 0, 1), "");
  munmap(guard, 4096);
}

}  // namespace
