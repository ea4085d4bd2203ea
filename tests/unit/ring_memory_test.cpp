// The fill of a ring's memory, by stores and by the kernel's copy: every byte of it, whatever its
// size against the kernel copy's chunk, and whatever it held before.

#include "ring/RingMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace varek {
namespace {

class VectorMemory final : public RingMemory {
public:
    VectorMemory(char* data, std::uint64_t size, bool byKernel)
        : RingMemory(data, size, byKernel ? Fill::KernelCopy : Fill::Stores)
    {
    }
};

TEST(RingMemoryFill, SetsEveryByteOfEverySizeEitherWay)
{
    for (const bool byKernel : {false, true}) {
        for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{4095}, std::uint64_t{65536},
                                         std::uint64_t{65537}, std::uint64_t{3 * 65536 + 5}}) {
            // One guard byte on each side shows a fill that strays.
            std::vector<char> bytes(size + 2, '\x3C');
            VectorMemory memory(bytes.data() + 1, size, byKernel);
            const char* way = byKernel ? " by kernel" : " by stores";
            memory.fill(0xA5);
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\xA5'), static_cast<std::ptrdiff_t>(size))
                << "size " << size << way;
            memory.fill(0xFF);
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\xFF'), static_cast<std::ptrdiff_t>(size))
                << "size " << size << way;
            EXPECT_EQ(bytes.front(), '\x3C') << way;
            EXPECT_EQ(bytes.back(), '\x3C') << way;
        }
    }
}

}  // namespace
}  // namespace varek
