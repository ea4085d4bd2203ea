#pragma once

// Decodes the x86-64 instruction that faulted on a register window: the
// stores a compiler emits for 1, 2, 4 and 8 bytes (mov from a register or of
// an immediate). Pure functions on the instruction bytes and a signal
// context; safe inside a signal handler.

#include <sys/ucontext.h>

#include <cstdint>

namespace varek::emu {

class EmuInstruction {
public:
    // Reads the instruction at code; false if it is not one of the stores.
    bool decode(const uint8_t* code);

    unsigned size() const { return m_size; }
    unsigned length() const { return m_length; }
    // The value the store writes, from the immediate or the source register.
    uint64_t storeValue(const ucontext_t& context) const;

private:
    unsigned m_size = 0;
    unsigned m_register = 0;
    bool m_highByte = false;
    bool m_hasImmediate = false;
    uint64_t m_immediate = 0;
    unsigned m_length = 0;
};

}  // namespace varek::emu
