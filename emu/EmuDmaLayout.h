#pragma once

// The DMA part of the emulated card's BAR0 as the card class programs it, shared by the
// firmware's reactions to the program's stores and by the DMA engine.

#include <cstdint>

namespace varek::emu {

// Eight descriptors of four registers each, then a status word and its flags per descriptor,
// then the enable and reset registers: byte offsets into BAR0.
inline constexpr unsigned DESCRIPTORS = 8;
enum DmaRegister : uint64_t {
    START_ADDRESS = 0x00,
    END_ADDRESS = 0x08,
    CONTROL = 0x10,
    SW_POINTER = 0x18,
    DESCRIPTOR_STRIDE = 0x20,
    STATUS_BASE = 0x200,
    STATUS_STRIDE = 0x10,
    STATUS_END = 0x280,
    DMA_DESC_ENABLE = 0x400,
    DMA_RESET = 0x420,
};

// The bits of a descriptor's CONTROL register and of its status flags.
enum DmaBit : uint64_t {
    NUM_WORDS_MASK = 0x7FF,
    FROMHOST = 1ull << 11,
    WRAP_AROUND = 1ull << 12,
    DESC_DONE = 1ull << 0,
    EVEN_DMA = 1ull << 1,
    EVEN_PC = 1ull << 2,
};

// Register reg of descriptor index.
constexpr uint64_t descriptor(unsigned index, uint64_t reg)
{
    return DESCRIPTOR_STRIDE * index + reg;
}

// The status word of descriptor index (FW_POINTER); its flags are the word after it.
constexpr uint64_t status(unsigned index)
{
    return STATUS_BASE + STATUS_STRIDE * index;
}

}  // namespace varek::emu
