/*
 * Stores a card's register words in one flat byte array and accesses them with atomic operations,
 * because other threads may use the same words. The two handler tables belong to the process, not
 * to a card: they are filled during static initialisation, and each handler is told which card it
 * works on through its EmuRegisters argument.
 */
#include "emu/EmuRegisters.h"

#include <atomic>

namespace varek::emu {

namespace {

constexpr uint64_t CARD_TYPE_OFFSET = 0x0080;
constexpr size_t MAX_HANDLERS = 64;

template <typename Handler> struct HandlerSlot {
    unsigned bar;
    uint64_t offset;
    Handler handler;
};

// Filled by static initialisers before any window exists, read lock-free
// afterwards; constant-initialised so that registration order across
// translation units does not matter.
template <typename Handler> struct HandlerTable {
    HandlerSlot<Handler> slots[MAX_HANDLERS];
    std::atomic<size_t> count;

    bool add(unsigned bar, uint64_t offset, Handler handler)
    {
        // The bar is tested first because it then indexes EMU_BAR_SIZE.
        if (bar >= EMU_NUM_BARS || offset >= EMU_BAR_SIZE[bar] || handler == nullptr) {
            return false;
        }
        const size_t index = count.load(std::memory_order_relaxed);
        if (index == MAX_HANDLERS) {
            return false;
        }
        // Rounded down to the word, as find() does with its argument: a handler added at 0x1314 is
        // stored at 0x1310 and found for any byte from 0x1310 to 0x1317.
        slots[index] = {bar, offset & ~uint64_t{7}, handler};
        // Published after the slot is filled; a reader that sees the new count through its acquire
        // load also sees the complete slot.
        count.store(index + 1, std::memory_order_release);
        return true;
    }

    Handler find(unsigned bar, uint64_t offset) const
    {
        const uint64_t word = offset & ~uint64_t{7};
        const size_t n = count.load(std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i) {
            if (slots[i].bar == bar && slots[i].offset == word) {
                // The first match wins, so a second handler added for the same word is stored but
                // not returned.
                return slots[i].handler;
            }
        }
        return nullptr;
    }
};

constinit HandlerTable<EmuRegisters::WriteHandler> g_writeHandlers{};
constinit HandlerTable<EmuRegisters::ResetHandler> g_resetHandlers{};

}  // namespace

bool EmuRegisters::onWrite(unsigned bar, uint64_t offset, WriteHandler handler)
{
    return g_writeHandlers.add(bar, offset, handler);
}

bool EmuRegisters::onReset(ResetHandler handler)
{
    // Reset handlers belong to no register. BAR0 and offset 0 merely satisfy the checks in add(),
    // and runResetHandlers() ignores them.
    return g_resetHandlers.add(EMU_BAR0, 0, handler);
}

EmuRegisters::WriteHandler EmuRegisters::writeHandler(unsigned bar, uint64_t offset)
{
    return g_writeHandlers.find(bar, offset);
}

EmuRegisters::EmuRegisters(int device, uint8_t* file)
    : m_device(device)
    , m_file(file)
{
}

uint32_t EmuRegisters::cardType() const
{
    return static_cast<uint32_t>(read(EMU_BAR2, CARD_TYPE_OFFSET));
}

volatile uint64_t* EmuRegisters::word(unsigned bar, uint64_t offset) const
{
    // Each earlier BAR takes its size plus one page, so BAR2 starts at 2 * 8192 = 16384. With a
    // window offset of 16, its register 0x80 lies at byte 16384 + 16 + 128 = 16528.
    return reinterpret_cast<volatile uint64_t*>(m_file + barStart(bar) + m_windowOffset + (offset & ~uint64_t{7}));
}

uint64_t EmuRegisters::read(unsigned bar, uint64_t offset) const
{
    return __atomic_load_n(word(bar, offset), __ATOMIC_ACQUIRE);
}

void EmuRegisters::write(unsigned bar, uint64_t offset, uint64_t value)
{
    __atomic_store_n(word(bar, offset), value, __ATOMIC_RELEASE);
}

void EmuRegisters::setBits(unsigned bar, uint64_t offset, uint64_t bits)
{
    // One indivisible step: a separate read and write could lose a bit that another thread changes
    // in between.
    __atomic_fetch_or(word(bar, offset), bits, __ATOMIC_ACQ_REL);
}

void EmuRegisters::clearBits(unsigned bar, uint64_t offset, uint64_t bits)
{
    __atomic_fetch_and(word(bar, offset), ~bits, __ATOMIC_ACQ_REL);
}

void EmuRegisters::runResetHandlers()
{
    const size_t n = g_resetHandlers.count.load(std::memory_order_acquire);
    // Handlers run in the order they were registered, which across translation units is not fixed,
    // so none may rely on another having run.
    for (size_t i = 0; i < n; ++i) {
        g_resetHandlers.slots[i].handler(*this);
    }
}

}  // namespace varek::emu
