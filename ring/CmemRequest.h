#pragma once

#include <cstddef>
#include <cstdint>

namespace varek {

// The 104-byte record exchanged with the contiguous-memory driver (/dev/cmem_rcc),
// in native byte order. Filled and read only by the receiver that owns the segment.
struct CmemRequest {
    std::uint64_t physicalAddress = 0;  // out: written by the allocation request
    std::uint64_t userAddress = 0;      // in: where the segment is mapped, before registration
    std::uint64_t reserved16 = 0;
    std::uint64_t size = 0;    // in: segment size in bytes
    std::uint32_t word32 = 0;  // in: always 0
    std::uint32_t reserved36 = 0;
    std::uint32_t word40 = 0;  // in: always 4
    std::uint32_t reserved44 = 0;
    std::uint32_t handle = 0;  // out: its address is the argument of the free request
    std::uint32_t word52 = 0;  // in: always 0
    std::uint32_t reserved56 = 0;
    char name[44] = {};  // in: NUL-terminated segment name
};

static_assert(sizeof(CmemRequest) == 104);
static_assert(offsetof(CmemRequest, size) == 24);
static_assert(offsetof(CmemRequest, word40) == 40);
static_assert(offsetof(CmemRequest, handle) == 48);
static_assert(offsetof(CmemRequest, word52) == 52);
static_assert(offsetof(CmemRequest, name) == 60);

constexpr const char* CMEM_DEVICE = "/dev/cmem_rcc";
// Request numbers of the driver, type 'x': read/write direction, number and argument size encoded.
constexpr unsigned long CMEM_RCC_GET = 0x80687801UL;       // allocate, record (104 bytes)
constexpr unsigned long CMEM_RCC_SETUADDR = 0x40687806UL;  // register the user address, record
constexpr unsigned long CMEM_RCC_FREE = 0x40047802UL;      // free, address of the handle (4 bytes)

}  // namespace varek
