#pragma once

// Decodes the x86-64 instruction that faulted on a register window: the
// moves a compiler emits for loads and stores of 1, 2, 4 and 8 bytes (mov,
// mov of an immediate, movzx, movsx, movsxd, xchg), and applies a load's
// result to the interrupted thread's registers. Pure functions on the
// instruction bytes and a signal context; safe inside a signal handler.

#include <sys/ucontext.h>

#include <cstdint>

namespace emu {

class EmuInstruction {
 public:
  // Reads the instruction at code; false if it is not one of the moves.
  bool decode(const uint8_t* code);

  bool loads() const { return m_loads; }
  bool stores() const { return m_stores; }
  unsigned size() const { return m_size; }
  unsigned length() const { return m_length; }
  // The value a store writes, from the immediate or the source register.
  uint64_t storeValue(const ucontext_t& context) const;
  // Puts the loaded memory value into the destination register.
  void applyLoad(ucontext_t& context, uint64_t value) const;

 private:
  enum class Extend { None, Zero, Sign };

  bool m_loads = false;
  bool m_stores = false;
  unsigned m_size = 0;
  unsigned m_destinationSize = 0;
  Extend m_extend = Extend::None;
  unsigned m_register = 0;
  bool m_highByte = false;
  bool m_hasImmediate = false;
  uint64_t m_immediate = 0;
  unsigned m_length = 0;
};

}  // namespace emu
