#pragma once

#include <cstdint>

namespace varek {

// The pointers of a wrap-around DMA descriptor over a ring at the physical addresses
// [start, end). The card's firmware pointer and the host's software pointer may stand anywhere
// from start to end inclusive: end is the same position as start, so pointers are compared by
// their position in the ring, never literally. Pure arithmetic, no card access; any thread.
struct DmaPointers {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    std::uint64_t size() const { return end - start; }
    // Whether a value read from the card lies within the ring (end included).
    bool contains(std::uint64_t address) const { return address >= start && address <= end; }
    // Position of an address of the ring, from 0 to size - 1.
    std::uint64_t position(std::uint64_t address) const { return (address - start) % size(); }
    bool samePosition(std::uint64_t a, std::uint64_t b) const { return position(a) == position(b); }
    // Bytes the card wrote moving from lastFw to fw. The same position gives 0: whether the card
    // went once round the whole ring meanwhile is for FullRingWatch to tell.
    std::uint64_t newBytes(std::uint64_t lastFw, std::uint64_t fw) const;
    // The software pointer moved on by n consumed bytes (n at most the size), kept below end.
    std::uint64_t advance(std::uint64_t sw, std::uint64_t n) const;
    // What the card may be given of a software pointer: whole TLPs only (tlpMask is the two's
    // complement of the TLP size), the remainder follows with a later hand-back.
    static std::uint64_t wholeTlps(std::uint64_t sw, std::uint64_t tlpMask) { return sw & tlpMask; }
};

// One look at the card, taken when its firmware pointer shows no new bytes, in this order.
struct CardLook {
    std::uint64_t fw = 0;       // FW_POINTER, as used for the new bytes
    std::uint64_t flags = 0;    // the descriptor's status word (EVEN_DMA, EVEN_PC), read after fw
    std::uint64_t sw = 0;       // SW_POINTER, read after the flags
    std::uint64_t fwAgain = 0;  // FW_POINTER once more, read last
    // Every published byte has been consumed and the space still goes back to the card.
    bool handedBackAll = false;
};

enum class FullRing {
    No,     // nothing new: wait for the card as usual
    Maybe,  // the card may stand on a full ring: look again in a millisecond, without blocking
    Yes,    // the card has filled the whole ring since the last bytes were published
};

// Tells an idle card from one that went once round the whole ring between two looks, which the
// firmware pointer alone cannot (both leave it where it was). The address-cycle flags can: with
// every byte handed back, a card standing at the software pointer with equal flags holds a full
// ring (a pointer at the physical end counts as the start of the next lap, with its flag still to
// flip). But the card stores its pointer and its flags in separate steps, and a look that falls
// between them shows exactly that picture while the card is in fact crossing the ring's end. A
// full card stays as it is, a crossing one does not: a full ring is believed only when the firmware
// pointer did not move during any look and CONFIRMING_LOOKS looks in a row, at least a millisecond
// apart, all showed it. Used by the receiver thread only.
class FullRingWatch {
public:
    static constexpr std::uint64_t EVEN_DMA = 1u << 1;
    static constexpr std::uint64_t EVEN_PC = 1u << 2;
    // Looks that must agree before a full ring is believed: far longer than a card takes between
    // storing its pointer and its flags.
    static constexpr int CONFIRMING_LOOKS = 20;

    explicit FullRingWatch(DmaPointers pointers)
        : m_pointers(pointers)
    {
    }

    // A look at a card whose firmware pointer shows no new bytes.
    FullRing look(const CardLook& look);
    // The firmware pointer showed new bytes: an earlier look no longer counts.
    void moved() { m_agreeingLooks = 0; }

private:
    bool showsFullRing(const CardLook& look) const;

    DmaPointers m_pointers;
    int m_agreeingLooks = 0;
    std::uint64_t m_candidateFw = 0;
};

}  // namespace varek
