#include "receivers/DmaPointers.h"

namespace varek {

std::uint64_t DmaPointers::newBytes(std::uint64_t lastFw, std::uint64_t fw) const
{
    return (position(fw) + size() - position(lastFw)) % size();
}

std::uint64_t DmaPointers::advance(std::uint64_t sw, std::uint64_t n) const
{
    sw += n;
    if (sw >= end) {
        sw -= size();
    }
    return sw;
}

bool FullRingWatch::showsFullRing(const CardLook& look) const
{
    // A pointer at the physical end has finished its lap but not yet flipped its flag for the next
    // one, where its position, the start, lies: count the flip it owes.
    const bool dmaCycle = ((look.flags & EVEN_DMA) != 0) != (look.fw == m_pointers.end);
    const bool pcCycle = ((look.flags & EVEN_PC) != 0) != (look.sw == m_pointers.end);
    const bool sameLap = dmaCycle == pcCycle;
    return look.handedBackAll && sameLap && m_pointers.samePosition(look.fw, look.fwAgain) &&
           m_pointers.contains(look.sw) && m_pointers.samePosition(look.sw, look.fw);
}

FullRing FullRingWatch::look(const CardLook& look)
{
    if (!showsFullRing(look)) {
        m_agreeingLooks = 0;
        return FullRing::No;
    }
    if (m_agreeingLooks == 0 || !m_pointers.samePosition(m_candidateFw, look.fw)) {
        m_agreeingLooks = 0;
        m_candidateFw = look.fw;
    }
    if (++m_agreeingLooks < CONFIRMING_LOOKS) {
        return FullRing::Maybe;
    }
    m_agreeingLooks = 0;
    return FullRing::Yes;
}

}  // namespace varek
