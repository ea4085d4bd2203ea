#pragma once

// The contiguous-memory driver: segments of memory, each with a
// non-zero physical address aligned to no more than the configured size, handed out up to a capacity,
// mapped by physical address, registered with their user address and freed
// by handle. A segment lives until it is freed, whatever happens to the
// descriptor, so a program that forgets to free shows up in the counts.
// The DMA engine finds the memory behind a bus address here. Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emu/EmuSegment.h"

namespace varek::emu {

class EmuCmem {
public:
    // The requests on the 104-byte record; 0 or -1 with errno set.
    int allocate(uint8_t* record);
    int registerUserAddress(const uint8_t* record);
    int free(uint32_t handle);
    // mmap of a segment at its physical address; MAP_FAILED with errno set. The segment's memory
    // is readable and writable whatever protection the program asks for.
    void* map(void* address, size_t length, int protection, int flags, off_t physical);
    // True if the range was a segment mapping; it is then given back, and its memory stays with
    // the segment while the handle or another mapping holds it.
    bool unmap(void* address, size_t length, int& result);

    // Memory behind [bus, bus + length) if one segment holds it all.
    std::shared_ptr<EmuSegment> find(uint64_t bus, uint64_t length, uint8_t*& pointer);

    // Bytes handed out at most; segments start at odd multiples of align.
    void configure(uint64_t capacity, uint64_t align);
    int segments();
    std::vector<std::string> names();
    int mappings();

private:
    static constexpr uint64_t HUGE_PAGE = uint64_t{2} << 20;

    static int makeMemory(uint64_t size, uint8_t*& memory);

    // A program's mapping keeps its segment's memory, even past the segment's free.
    struct Mapping {
        uintptr_t address;
        size_t length;
        std::shared_ptr<EmuSegment> segment;
    };

    void* mapLocked(const std::shared_ptr<EmuSegment>& segment, void* address, size_t length, int flags,
                    uint64_t offset);

    std::mutex m_mutex;
    std::vector<std::shared_ptr<EmuSegment>> m_segments;
    std::vector<Mapping> m_mappings;
    uint64_t m_capacity = 0;
    uint64_t m_align = uint64_t{2} << 20;
    uint64_t m_used = 0;
    uint64_t m_nextPhysical = uint64_t{1} << 32;
    uint32_t m_nextHandle = 1;
};

}  // namespace varek::emu
