#include "emu/EmuStoreLog.h"

#include <algorithm>

#include "emu/EmuRegisters.h"

namespace varek::emu {

EmuStoreLog::EmuStoreLog()
    : m_storeCounts(storeIndex(EMU_NUM_BARS, 0))
{
}

void EmuStoreLog::clear()
{
    m_writeCount = 0;
    std::fill(m_storeCounts.begin(), m_storeCounts.end(), 0);
    m_stores = 0;
    m_pointerLog.clear();
}

void EmuStoreLog::recordStore(unsigned bar, uint64_t offset, unsigned size, uint64_t value)
{
    m_writeLog[m_writeCount % WRITE_LOG_SIZE] = {bar, offset, size, value};
    ++m_writeCount;
    ++m_stores;
    if (offset < EMU_BAR_SIZE[bar]) {
        ++m_storeCounts[storeIndex(bar, offset)];
    }
}

void EmuStoreLog::recordPointer(const EmuPointerState& state)
{
    if (m_pointerLog.size() < POINTER_LOG_SIZE) {
        m_pointerLog.push_back(state);
    }
}

std::vector<EmuRegisterWrite> EmuStoreLog::writes() const
{
    std::vector<EmuRegisterWrite> result;
    const size_t first = m_writeCount > WRITE_LOG_SIZE ? m_writeCount - WRITE_LOG_SIZE : 0;
    for (size_t i = first; i < m_writeCount; ++i) {
        result.push_back(m_writeLog[i % WRITE_LOG_SIZE]);
    }
    return result;
}

size_t EmuStoreLog::storeIndex(unsigned bar, uint64_t offset)
{
    size_t words = 0;
    for (unsigned before = 0; before < bar; ++before) {
        words += EMU_BAR_SIZE[before] / 8;
    }
    return words + offset / 8;
}

uint64_t EmuStoreLog::storesTo(unsigned bar, uint64_t offset) const
{
    return bar < EMU_NUM_BARS && offset < EMU_BAR_SIZE[bar] ? m_storeCounts[storeIndex(bar, offset)] : 0;
}

}  // namespace varek::emu
