#pragma once

// What the emulated drivers and card look like: device count and endpoints,
// identity registers, DMA pacing, the contiguous-memory capacity and where
// locks are shared. Read once from VORQI_EMU_* variables; tests replace it
// through EmuControl. A plain value; the emulator copies it under its lock.

#include <cstdint>
#include <string>

namespace emu {

inline constexpr int EMU_MAX_DEVICES = 8;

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
  // File that holds the lock table shared by all processes that name it;
  // empty: locks are seen by this process only.
  std::string stateFile;
  // Faults to inject, "REQUEST:n[,REQUEST:n...]" (see EmuControl).
  std::string faults;

  static EmuConfig fromEnvironment();
  // The GIT_TAG register word for a text: first character in the lowest byte.
  static uint64_t tagWord(const std::string& text);
};

}  // namespace emu
