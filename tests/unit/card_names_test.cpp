// Names the card class gives to lock bits and firmware types, and the
// exception that carries its errors.

#include <gtest/gtest.h>

#include <string>

#include "card/TavlorCard.h"

namespace {

// A lock mask and the exact text expected for it, with names separated by single spaces.
struct LockCase {
    uint32_t mask;
    const char* text;
};

class LockBitsTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockBitsTest, NamesEachSetBitOnce)
{
    EXPECT_EQ(TavlorCard::lockbits2string(GetParam().mask), GetParam().text);
}

// DMA0 and DMA1 each have two bits, 0 and 16, 1 and 17. With both set the name appears once, at
// the higher bit's place: 0x7FFFFFFF starts with I2C. Names follow bit order, so 0x00010002 gives
// DMA1 first. Bits without a name read "---", and only the full mask becomes "<All>".
INSTANTIATE_TEST_SUITE_P(
    Masks, LockBitsTest,
    ::testing::Values(LockCase{0x00000000, "<None>"}, LockCase{0xFFFFFFFF, "<All>"}, LockCase{0x00010001, "DMA0"},
                      LockCase{0x00030003, "DMA0 DMA1"}, LockCase{0x00000001, "DMA0"}, LockCase{0x00000002, "DMA1"},
                      LockCase{0x00000004, "I2C"}, LockCase{0x00000008, "FLASH"}, LockCase{0x00000010, "ELINK"},
                      LockCase{0x00000020, "---"}, LockCase{0x00800000, "DMA7"}, LockCase{0x80000000, "---"},
                      LockCase{0x00010002, "DMA1 DMA0"}, LockCase{0x0084001C, "I2C FLASH ELINK DMA2 DMA7"},
                      LockCase{0x7FFFFFFF, "I2C FLASH ELINK --- --- --- --- --- --- --- --- "
                                           "--- --- --- DMA0 DMA1 DMA2 DMA3 DMA4 DMA5 DMA6 DMA7 "
                                           "--- --- --- --- --- --- ---"}));

TEST(FirmwareType, UnknownTypeReadsAsQuestionMarks)
{
    // Never opened, yet this call returns a placeholder instead of throwing.
    TavlorCard card;
    EXPECT_EQ(card.firmware_type_string(), "????");
}

TEST(TavlorExceptionTest, KeepsCodeAndMessage)
{
    try {
        throw TavlorException(CARD_ERR_LOCKED, "Some requested resources locked: 0x4 (I2C)");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Some requested resources locked: 0x4 (I2C)");
        const auto* card_error = dynamic_cast<const TavlorException*>(&e);
        ASSERT_NE(card_error, nullptr);
        // The literal pins the numeric value of CARD_ERR_LOCKED.
        EXPECT_EQ(card_error->code(), 10u);
    }
}

}  // namespace
