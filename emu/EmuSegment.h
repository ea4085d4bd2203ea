#pragma once

// One contiguous segment of the emulated contiguous-memory driver: its memory,
// which both the program's mappings and the DMA engine use, with its physical
// address, handle and name. Immutable; shared by reference between the driver,
// the program's mappings and the engine, so its memory stays while any uses it.

#include <cstdint>
#include <string>

#include "emu/EmuLibc.h"

namespace varek::emu {

struct EmuSegment {
    EmuSegment(uint8_t* view, uint64_t start, uint64_t bytes, uint32_t id, const char* text)
        : memory(view)
        , physical(start)
        , size(bytes)
        , handle(id)
        , name(text)
    {
    }
    EmuSegment(const EmuSegment&) = delete;
    EmuSegment& operator=(const EmuSegment&) = delete;
    ~EmuSegment() { EmuLibc::munmap(memory, size); }

    uint8_t* const memory;
    const uint64_t physical;
    const uint64_t size;
    const uint32_t handle;
    const std::string name;
};

}  // namespace varek::emu
