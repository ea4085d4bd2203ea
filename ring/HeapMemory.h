#pragma once

#include "ring/RingMemory.h"

#include <cstdint>

namespace varek {

// Ring memory from the heap, aligned to the huge-page size so that the kernel can back it with
// huge pages. The constructor throws what the allocation throws (std::bad_alloc) when the heap
// cannot give the size.
class HeapMemory final : public RingMemory {
public:
    explicit HeapMemory(std::uint64_t size);
    ~HeapMemory() override;

    static constexpr std::uint64_t HUGE_PAGE = 2 * 1024 * 1024;
};

}  // namespace varek
