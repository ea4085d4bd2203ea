#pragma once

// What the emulated drivers and card look like: device count and endpoints,
// identity registers, DMA pacing, the contiguous-memory capacity and where
// locks are shared. Read once from the environment; tests replace it
// through EmuControl. A plain value; the emulator copies it under its lock.
//
// Variables (numbers in decimal or 0x hexadecimal):
//   VORQI_EMU_DEVICES=n            devices 0..n-1 (default 1; 0: no card node)
//   VORQI_EMU_ENDPOINTS=e0,e1,...  endpoint number of each device (default 0)
//   VORQI_EMU_CMEM=0               no /dev/cmem_rcc
//   VORQI_EMU_CMEM_CAPACITY=bytes  total the contiguous-memory driver hands out
//   VORQI_EMU_TLP_EXPONENT=e       GET_TLP answer (TLP = 128 << e bytes)
//   VORQI_EMU_REGMAP_VERSION, VORQI_EMU_CARD_TYPE, VORQI_EMU_GIT_TAG (text),
//   VORQI_EMU_GIT_COMMIT_NUMBER, VORQI_EMU_TIMESTAMP,
//   VORQI_EMU_NUMBER_OF_ENDPOINTS  identity registers of BAR2
//   VORQI_EMU_DMA_RATE=bytes/s     per running descriptor (default 0: no limit)
//   VORQI_EMU_DMA_BYTES=bytes      to-host bytes per descriptor start (0: no end)
//   VORQI_EMU_DMA_IRQ=n            interrupt raised for to-host data (default 2)
//   VORQI_EMU_BAR0_POLLED=1        plain stores to BAR0, polled by the engine
//   VORQI_EMU_STATE=path           lock table shared by every process naming it
//   VORQI_EMU_FAIL=REQ:n,...       the nth call of request REQ fails (EmuControl names)
//
// The data a to-host descriptor writes is the stream's byte count in
// 64-bit words: word k of what one start of a descriptor delivers is k.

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
  // BAR0 mapped for plain stores and watched by the engine instead of
  // trapping each store: fast where faults are slow, but stores come
  // without the write log, and the engine sees only the pointer values it
  // polls (it takes a descriptor start as the moment to set the software
  // pointer a lap ahead, which the parity step otherwise does).
  bool bar0Polled = false;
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
