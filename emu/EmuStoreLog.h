#pragma once

// What the program stored to one emulated card's registers, and what the card showed it back: the
// last stores in order, a count per register word of every BAR and in all, and the states of the
// descriptors' pointers as the DMA engine published them. Not thread-safe: the card calls it
// under its own lock. The counts are sized once, as the fault trap, which records the stores,
// must not allocate.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu/EmuControl.h"

namespace varek::emu {

class EmuStoreLog {
public:
    EmuStoreLog();

    void clear();
    // A store of size bytes of value at a byte offset of a BAR, the offset within the window.
    void recordStore(unsigned bar, uint64_t offset, unsigned size, uint64_t value);
    void recordPointer(const EmuPointerState& state);

    std::vector<EmuRegisterWrite> writes() const;
    // The stores to the register word at a byte offset of a BAR.
    uint64_t storesTo(unsigned bar, uint64_t offset) const;
    uint64_t stores() const { return m_stores; }
    const std::vector<EmuPointerState>& pointerStates() const { return m_pointerLog; }

private:
    static constexpr size_t WRITE_LOG_SIZE = 256;
    static constexpr size_t POINTER_LOG_SIZE = 65536;

    static size_t storeIndex(unsigned bar, uint64_t offset);

    EmuRegisterWrite m_writeLog[WRITE_LOG_SIZE];
    size_t m_writeCount = 0;
    // Stores per register word of all BARs, in order.
    std::vector<uint64_t> m_storeCounts;
    uint64_t m_stores = 0;
    std::vector<EmuPointerState> m_pointerLog;
};

}  // namespace varek::emu
