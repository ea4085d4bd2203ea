#pragma once

// What the emulated drivers and card look like: device count and endpoints,
// identity registers, DMA pacing, the contiguous-memory capacity and where
// locks are shared. Read once from the environment; tests replace it
// through EmuControl. A plain value; the emulator copies it under its lock.
//
// The variables (VORQI_EMU_...) are listed in the README's section on the
// card emulator. The data a to-host descriptor writes is the stream's byte
// count in 64-bit words: word k of what one start of a descriptor delivers is k.

#include <cstdint>
#include <string>

namespace varek::emu {

inline constexpr int EMU_MAX_DEVICES = 8;

// How the DMA engine moves FW_POINTER, as a card may:
//   Steady: up to 1 MiB per update, never across the ring's end.
//   Small: one TLP per update.
//   Jumps: all the room there is in one update, across the ring's end.
//   Burst: up to a quarter ring before the end, an idle pause, then half a
//          ring in one update across the end.
//   End: as Steady, but a lap's last update shows FW_POINTER at the
//        physical end, held there for a pause.
//   Flip: updates across the end store FW_POINTER and the address-cycle flag
//         with a pause between, the flag first or last in turn.
//   Random: each update picks one of the above from the seed, and moves
//           one to 2048 TLPs at most.
enum class EmuProfile { Steady, Small, Jumps, Burst, End, Flip, Random };

struct EmuConfig {
    // Present devices 0 .. devices-1 (0 to 8); with 0 no card node exists.
    int devices = 1;
    uint32_t endpoints[EMU_MAX_DEVICES] = {};
    // Whether /dev/cmem_rcc exists, and how many bytes it hands out in total.
    bool cmemPresent = true;
    uint64_t cmemCapacity = uint64_t{8} << 30;
    // GET_TLP answer: the TLP is 128 << tlpExponent bytes.
    int tlpExponent = 1;
    // Identity registers of BAR2.
    uint64_t regMapVersion = 0x0200;
    uint64_t cardType = 712;
    uint64_t gitTag = 0x302E3276;  // "v2.0"
    uint64_t gitCommitNumber = 7;
    uint64_t boardIdTimestamp = 0x2412011230;
    uint64_t numberOfEndpoints = 1;
    // DMA engine: bytes per second per descriptor (0: as fast as memory
    // allows), bytes per start of a descriptor (0: no end), the interrupt that
    // to-host writes raise.
    uint64_t dmaRate = 0;
    uint64_t dmaBytes = 0;
    unsigned dmaIrq = 2;
    EmuProfile profile = EmuProfile::Steady;
    unsigned pauseMicroseconds = 2000;
    // Seed of every random choice; the emulator replaces 0 by a fresh seed.
    uint64_t seed = 0;
    // Register 0 of each window lies this far (below a page) past the start
    // of the page its bus address falls in.
    uint64_t windowOffset = 0;
    // Segments start at an odd multiple of this (a power of two).
    uint64_t cmemAlign = uint64_t{2} << 20;
    unsigned timeoutMilliseconds = 1000;
    bool log = false;
    // File that holds the lock table shared by all processes that name it;
    // empty: locks are seen by this process only.
    std::string stateFile;
    // Faults to inject, "REQUEST:n[,REQUEST:n...]" (see EmuControl).
    std::string faults;

    static EmuConfig fromEnvironment();
    // The next number of a seeded sequence (splitmix64): cheap, and the same
    // on every platform, so a seed replays exactly.
    static uint64_t nextRandom(uint64_t& state);
    static const char* profileName(EmuProfile profile);
    // The profile, seed and layout in one line, as VORQI_EMU_LOG shows it.
    std::string describe() const;
    // The GIT_TAG register word for a text: first character in the lowest byte.
    static uint64_t tagWord(const std::string& text);
};

}  // namespace varek::emu
