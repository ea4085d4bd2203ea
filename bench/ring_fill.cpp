// vorqi-bench-ring-fill: how long a heap ring takes to be ready, against the bare mark of the same
// work. Rounds alternate between
//   ring  : vorqi's heap ring memory (huge-page aligned, huge-page advice) and its fill with 0xFF;
//   bare  : anonymous memory with huge-page advice, filled by one memset.
// Each round maps fresh memory, so both pay the first touch of every page.
//   vorqi-bench-ring-fill [MiB] [rounds]     (default 1024 MiB, 5 rounds)
// Prints each round's seconds, the medians and the ratio ring / bare.

#include "ring/HeapMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char FILL = 0xFF;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double ringRound(std::uint64_t size)
{
    const Clock::time_point start = Clock::now();
    varek::HeapMemory memory(size);
    memory.fill(FILL);
    return seconds(start);
}

double bareRound(std::uint64_t size)
{
    const Clock::time_point start = Clock::now();
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        std::exit(2);
    }
    ::madvise(memory, size, MADV_HUGEPAGE);
    std::memset(memory, FILL, size);
    const double taken = seconds(start);
    ::munmap(memory, size);
    return taken;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const std::uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mebibytes == 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: vorqi-bench-ring-fill [MiB] [rounds]\n");
        return 2;
    }
    const std::uint64_t size = mebibytes << 20;
    std::vector<double> ring;
    std::vector<double> bare;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which goes first, so neither always meets the memory the other just gave back.
        if (round % 2 == 0) {
            ring.push_back(ringRound(size));
            bare.push_back(bareRound(size));
        } else {
            bare.push_back(bareRound(size));
            ring.push_back(ringRound(size));
        }
        std::printf("round %d: ring %.3f s, bare %.3f s\n", round + 1, ring.back(), bare.back());
    }
    std::printf("%llu MiB, median of %d: ring %.3f s, bare memset %.3f s; ring / bare = %.2f\n",
                static_cast<unsigned long long>(mebibytes), rounds, median(ring), median(bare),
                median(ring) / median(bare));
    return 0;
}
