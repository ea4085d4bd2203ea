#pragma once

// One contiguous segment of the emulated contiguous-memory driver: a shared
// memory object with its physical address, handle and name, and the view
// the DMA engine writes through. Immutable; shared by reference between the
// driver and the engine, so its memory stays mapped while either uses it.

#include <cstdint>
#include <string>

#include "EmuLibc.h"

namespace emu {

struct EmuSegment {
    EmuSegment(int fd, uint8_t* view, uint64_t start, uint64_t bytes, uint32_t id, const char* text)
        : memfd(fd)
        , alias(view)
        , physical(start)
        , size(bytes)
        , handle(id)
        , name(text)
    {
    }
    EmuSegment(const EmuSegment&) = delete;
    EmuSegment& operator=(const EmuSegment&) = delete;
    ~EmuSegment()
    {
        EmuLibc::munmap(alias, size);
        EmuLibc::close(memfd);
    }

    const int memfd;
    uint8_t* const alias;
    const uint64_t physical;
    const uint64_t size;
    const uint32_t handle;
    const std::string name;
};

}  // namespace emu
