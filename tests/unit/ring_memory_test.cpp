// The fill of a ring's memory: every byte of it, whatever its size against the kernel copy's
// chunk, and whatever it held before.

#include "HeapMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace varek {
namespace {

TEST(RingMemoryFill, SetsEveryByteOfEverySize)
{
    for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{4095}, std::uint64_t{65536},
                                     std::uint64_t{65537}, std::uint64_t{3 * 65536 + 5}, std::uint64_t{2 << 20}}) {
        HeapMemory memory(size);
        std::memset(memory.data(), 0x3C, size);
        memory.fill(0xA5);
        const auto* bytes = reinterpret_cast<const unsigned char*>(memory.data());
        EXPECT_EQ(std::count(bytes, bytes + size, 0xA5), static_cast<std::ptrdiff_t>(size)) << "size " << size;
        memory.fill(0xFF);
        EXPECT_EQ(std::count(bytes, bytes + size, 0xFF), static_cast<std::ptrdiff_t>(size)) << "size " << size;
    }
}

}  // namespace
}  // namespace varek
