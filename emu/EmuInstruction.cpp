/*
 * Decodes the x86-64 mov instructions that store a register or an immediate to memory, opcodes 88,
 * 89, C6 and C7. decode records size, length and source, and must succeed before storeValue picks
 * the value from the saved registers.
 */
#include "emu/EmuInstruction.h"

namespace varek::emu {

namespace {

// Register numbers of the instruction set mapped to the saved context.
constexpr int CONTEXT_REGISTER[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                      REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

uint64_t mask(unsigned bytes)
{
    // Eight bytes need their own case, as shifting a 64-bit value by 64 is undefined.
    return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
}

uint64_t littleEndian(const uint8_t* bytes, unsigned count)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        value |= uint64_t{bytes[i]} << (8 * i);
    }
    return value;
}

bool isPrefix(uint8_t byte)
{
    return byte == 0x66 || byte == 0x67 || byte == 0x2E || byte == 0x3E || byte == 0x26 || byte == 0x36 ||
           byte == 0x64 || byte == 0x65;
}

// Length of the addressing bytes after the opcode (ModRM, SIB,
// displacement); 0 for a register operand, which touches no memory.
unsigned addressingLength(const uint8_t* modrm)
{
    const unsigned mod = modrm[0] >> 6;
    const unsigned rm = modrm[0] & 7;
    if (mod == 3) {
        return 0;
    }
    unsigned length = 1;
    // Here rm 4 announces a SIB byte, whose base 5 with mod 0 means a 32-bit displacement instead
    // of a base register.
    if (rm == 4) {
        ++length;
        if (mod == 0 && (modrm[1] & 7) == 5) {
            length += 4;
        }
    }
    // This form is RIP-relative, with a 32-bit displacement.
    if (mod == 0 && rm == 5) {
        length += 4;
    }
    return length + (mod == 1 ? 1 : mod == 2 ? 4 : 0);
}

}  // namespace

bool EmuInstruction::decode(const uint8_t* code)
{
    *this = EmuInstruction{};
    unsigned i = 0;
    bool operand16 = false;
    for (; isPrefix(code[i]); ++i) {
        operand16 = operand16 || code[i] == 0x66;
    }
    uint8_t rex = 0;
    if ((code[i] & 0xF0) == 0x40) {
        rex = code[i++];
    }
    // REX.W takes precedence over the 0x66 prefix.
    const unsigned wordSize = (rex & 0x08) != 0 ? 8 : operand16 ? 2 : 4;
    const uint8_t opcode = code[i++];
    if (opcode != 0x88 && opcode != 0x89 && opcode != 0xC6 && opcode != 0xC7) {
        return false;
    }
    m_size = (opcode & 1) != 0 ? wordSize : 1;
    m_hasImmediate = opcode >= 0xC6;
    const uint8_t modrm = code[i];
    const unsigned addressing = addressingLength(code + i);
    // For C6 and C7 the reg field extends the opcode, and only 0 is mov.
    if (addressing == 0 || (m_hasImmediate && ((modrm >> 3) & 7) != 0)) {
        return false;
    }
    m_register = ((modrm >> 3) & 7) | ((rex & 0x04) != 0 ? 8 : 0);
    // Without a REX prefix, byte registers 4 to 7 are AH, CH, DH and BH: bits 8 to 15 of registers
    // 0 to 3.
    m_highByte = m_size == 1 && !m_hasImmediate && rex == 0 && m_register >= 4 && m_register < 8;
    if (m_highByte) {
        m_register -= 4;
    }
    i += addressing;
    if (m_hasImmediate) {
        const unsigned immediateSize = m_size == 1 ? 1 : m_size == 2 ? 2 : 4;
        m_immediate = littleEndian(code + i, immediateSize);
        if (m_size == 8) {
            // An eight-byte store carries only four immediate bytes, sign-extended: 0xFFFFFFFF
            // stores all ones.
            m_immediate = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(m_immediate)));
        }
        i += immediateSize;
    }
    // Includes the prefixes: 48 89 47 18 has length 4 and stores eight bytes from RAX.
    m_length = i;
    return true;
}

uint64_t EmuInstruction::storeValue(const ucontext_t& context) const
{
    if (m_hasImmediate) {
        return m_immediate & mask(m_size);
    }
    const uint64_t full = static_cast<uint64_t>(context.uc_mcontext.gregs[CONTEXT_REGISTER[m_register]]);
    return (m_highByte ? full >> 8 : full) & mask(m_size);
}

}  // namespace varek::emu
