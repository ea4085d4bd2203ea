#include "emu/EmuInstruction.h"

namespace emu {

namespace {

// Register numbers of the instruction set mapped to the saved context.
constexpr int CONTEXT_REGISTER[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                      REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                      REG_R12, REG_R13, REG_R14, REG_R15};

uint64_t mask(unsigned bytes) {
  return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
}

uint64_t signExtend(uint64_t value, unsigned bytes) {
  const unsigned shift = 64 - 8 * bytes;
  return static_cast<uint64_t>(static_cast<int64_t>(value << shift) >> shift);
}

uint64_t littleEndian(const uint8_t* bytes, unsigned count) {
  uint64_t value = 0;
  for (unsigned i = 0; i < count; ++i) {
    value |= uint64_t{bytes[i]} << (8 * i);
  }
  return value;
}

// Length of the addressing bytes after the opcode (ModRM, SIB,
// displacement); 0 for a register operand, which touches no memory.
unsigned addressingLength(const uint8_t* modrm) {
  const unsigned mod = modrm[0] >> 6;
  const unsigned rm = modrm[0] & 7;
  if (mod == 3) {
    return 0;
  }
  unsigned length = 1;
  if (rm == 4) {
    ++length;
    if (mod == 0 && (modrm[1] & 7) == 5) {
      length += 4;
    }
  }
  if (mod == 0 && rm == 5) {
    length += 4;
  }
  if (mod == 1) {
    length += 1;
  } else if (mod == 2) {
    length += 4;
  }
  return length;
}

}  // namespace

bool EmuInstruction::decode(const uint8_t* code) {
  *this = EmuInstruction{};
  unsigned i = 0;
  bool operand16 = false;
  for (;; ++i) {
    const uint8_t prefix = code[i];
    if (prefix == 0x66) {
      operand16 = true;
    } else if (prefix != 0x67 && prefix != 0xF0 && prefix != 0x2E && prefix != 0x3E && prefix != 0x26 &&
               prefix != 0x36 && prefix != 0x64 && prefix != 0x65) {
      break;
    }
  }
  uint8_t rex = 0;
  if ((code[i] & 0xF0) == 0x40) {
    rex = code[i++];
  }
  const bool wide = (rex & 0x08) != 0;
  const unsigned wordSize = wide ? 8 : operand16 ? 2 : 4;
  const uint8_t opcode = code[i++];
  bool immediateByte = false;
  switch (opcode) {
    case 0x88:
      m_stores = true;
      m_size = 1;
      break;
    case 0x89:
      m_stores = true;
      m_size = wordSize;
      break;
    case 0x8A:
      m_loads = true;
      m_size = 1;
      break;
    case 0x8B:
      m_loads = true;
      m_size = wordSize;
      break;
    case 0x86:
      m_loads = m_stores = true;
      m_size = 1;
      break;
    case 0x87:
      m_loads = m_stores = true;
      m_size = wordSize;
      break;
    case 0x63:
      m_loads = true;
      m_size = 4;
      m_extend = wide ? Extend::Sign : Extend::None;
      m_destinationSize = wordSize;
      break;
    case 0xC6:
      m_stores = true;
      m_size = 1;
      m_hasImmediate = true;
      immediateByte = true;
      break;
    case 0xC7:
      m_stores = true;
      m_size = wordSize;
      m_hasImmediate = true;
      break;
    case 0x0F: {
      const uint8_t second = code[i++];
      if (second != 0xB6 && second != 0xB7 && second != 0xBE && second != 0xBF) {
        return false;
      }
      m_loads = true;
      m_size = (second == 0xB6 || second == 0xBE) ? 1 : 2;
      m_extend = (second == 0xB6 || second == 0xB7) ? Extend::Zero : Extend::Sign;
      m_destinationSize = wordSize;
      break;
    }
    default:
      return false;
  }
  const uint8_t modrm = code[i];
  const unsigned addressing = addressingLength(code + i);
  if (addressing == 0) {
    return false;
  }
  m_register = ((modrm >> 3) & 7) | ((rex & 0x04) != 0 ? 8 : 0);
  if (m_hasImmediate && ((modrm >> 3) & 7) != 0) {
    return false;
  }
  m_highByte = m_size == 1 && !m_hasImmediate && rex == 0 && m_register >= 4 && m_register < 8;
  if (m_highByte) {
    m_register -= 4;
  }
  i += addressing;
  if (m_hasImmediate) {
    const unsigned immediateSize = immediateByte ? 1 : m_size == 2 ? 2 : 4;
    m_immediate = littleEndian(code + i, immediateSize);
    if (m_size == 8) {
      m_immediate = signExtend(m_immediate, 4);
    }
    i += immediateSize;
  }
  if (m_destinationSize == 0) {
    m_destinationSize = m_size;
  }
  m_length = i;
  return true;
}

uint64_t EmuInstruction::storeValue(const ucontext_t& context) const {
  if (m_hasImmediate) {
    return m_immediate & mask(m_size);
  }
  const uint64_t full = static_cast<uint64_t>(context.uc_mcontext.gregs[CONTEXT_REGISTER[m_register]]);
  return (m_highByte ? full >> 8 : full) & mask(m_size);
}

void EmuInstruction::applyLoad(ucontext_t& context, uint64_t value) const {
  value &= mask(m_size);
  if (m_extend == Extend::Sign) {
    value = signExtend(value, m_size) & mask(m_destinationSize);
  }
  greg_t& target = context.uc_mcontext.gregs[CONTEXT_REGISTER[m_register]];
  uint64_t full = static_cast<uint64_t>(target);
  if (m_highByte) {
    full = (full & ~uint64_t{0xFF00}) | (value << 8);
  } else if (m_destinationSize >= 4) {
    // A 32-bit destination clears the upper half, as the processor does.
    full = value;
  } else {
    full = (full & ~mask(m_destinationSize)) | value;
  }
  target = static_cast<greg_t>(full);
}

}  // namespace emu
