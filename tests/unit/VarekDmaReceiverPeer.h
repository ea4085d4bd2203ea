#pragma once

// What the unit tests count inside a VarekDmaReceiver and the program never needs: the passes of
// its thread, each of which hands consumed space back to the card at most once.

#include "receivers/VarekDmaReceiver.h"

#include <atomic>
#include <cstdint>

namespace varek {

class VarekDmaReceiverPeer {
public:
    // Any thread.
    static std::uint64_t passes(const VarekDmaReceiver& receiver)
    {
        return receiver.m_passes.load(std::memory_order_relaxed);
    }
};

}  // namespace varek
