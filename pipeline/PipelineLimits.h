#pragma once
// The figures that every front end of a run shares and none may set otherwise: the period of the
// pipeline's tick, which its rules count in, and the sizes a stream's ring may take. Header only
// and free of other includes, so that a command-line parser can name them without the pipeline.

#include <chrono>
#include <cstdint>

namespace varek {

struct PipelineLimits {
    // Pipeline::tick() is called once in this period; two make one status second.
    static constexpr std::chrono::milliseconds TICK{500};

    static constexpr std::uint64_t MEBIBYTE = 1048576;
    // A ring is at most this large; a larger request is capped (vorqi) or refused (vorqid).
    static constexpr std::uint32_t MAX_RING_MIB = 32768;
    // The ring of a receiver whose size is not given.
    static constexpr std::uint32_t DEFAULT_RING_MIB = 1024;

    // Ring size in bytes for a size in MiB, 0 for the default.
    static constexpr std::uint64_t ringBytes(std::uint32_t mib)
    {
        return static_cast<std::uint64_t>(mib == 0 ? DEFAULT_RING_MIB : mib) * MEBIBYTE;
    }
};

}  // namespace varek
