#include "ring/HeapMemory.h"

#include <sys/mman.h>

#include <new>

namespace varek {

HeapMemory::HeapMemory(std::uint64_t size)
    : RingMemory(static_cast<char*>(::operator new[](size, std::align_val_t(HUGE_PAGE))), size, Fill::Stores)
{
    // Only advice: without transparent huge pages the ring works on ordinary pages.
    ::madvise(data(), size, MADV_HUGEPAGE);
}

HeapMemory::~HeapMemory()
{
    ::operator delete[](data(), std::align_val_t(HUGE_PAGE));
}

}  // namespace varek
