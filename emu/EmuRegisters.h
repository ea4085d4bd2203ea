#pragma once

// The register file of one emulated card (its BAR0, BAR1 and BAR2 windows)
// and the extension point through which firmware parts in other files react
// to the program's stores.
//
// A window the program maps is a read-only view of the register file, so its
// loads see the current words at memory speed. Its stores fault; the
// emulator decodes the store, puts the bytes into the register file and then
// calls the write handler registered for that 64-bit word (offset rounded
// down to 8). Each window's registers may start some bytes into their first
// page, as on a card whose windows are not page aligned.
//
// Registering: call onWrite/onReset from a static initialiser of the
// emulator library, e.g.
//   const bool registered = varek::emu::EmuRegisters::onWrite(varek::emu::EMU_BAR2, 0x1310, &i2cWrite);
// Handlers run in the thread whose store faulted, inside its fault handler,
// with the device's register lock held; stores of one device are thus
// serialised. A handler must not block, allocate memory (the thread
// sanitizer reports allocation inside a signal handler), throw, or touch a
// mapped window; it uses read/write below. Reset handlers run when a
// device's register file is first set up and when the program writes
// REGISTER_RESET.

#include <cstddef>
#include <cstdint>

namespace varek::emu {

inline constexpr unsigned EMU_BAR0 = 0;
inline constexpr unsigned EMU_BAR1 = 1;
inline constexpr unsigned EMU_BAR2 = 2;
inline constexpr unsigned EMU_NUM_BARS = 3;
inline constexpr uint64_t EMU_BAR_SIZE[EMU_NUM_BARS] = {4096, 4096, 65536};
// Room before each window's registers for a bus address off the page start.
inline constexpr uint64_t EMU_WINDOW_PAGE = 4096;

class EmuRegisters {
public:
    using WriteHandler = void (*)(EmuRegisters& registers, uint64_t offset, uint64_t old_value, uint64_t new_value);
    using ResetHandler = void (*)(EmuRegisters& registers);

    // Register a handler for the 64-bit word at offset of a BAR; false when the
    // table is full or the offset lies outside the window.
    static bool onWrite(unsigned bar, uint64_t offset, WriteHandler handler);
    static bool onReset(ResetHandler handler);

    EmuRegisters(int device, uint8_t* file);
    EmuRegisters(const EmuRegisters&) = delete;
    EmuRegisters& operator=(const EmuRegisters&) = delete;

    int device() const { return m_device; }
    // The card type the emulator is configured with (CARD_TYPE register).
    uint32_t cardType() const;

    // Whole 64-bit words at an 8-byte aligned offset; no handler runs.
    uint64_t read(unsigned bar, uint64_t offset) const;
    void write(unsigned bar, uint64_t offset, uint64_t value);
    // Atomic bit changes for words the DMA engine shares with the handlers.
    void setBits(unsigned bar, uint64_t offset, uint64_t bits);
    void clearBits(unsigned bar, uint64_t offset, uint64_t bits);

    // Used by the emulator core. The window offset is where register 0 lies
    // in the window's first page; the file is cleared when it changes.
    static WriteHandler writeHandler(unsigned bar, uint64_t offset);
    void runResetHandlers();
    static uint64_t windowOffsetFor(uint64_t requested) { return requested % EMU_WINDOW_PAGE & ~uint64_t{7}; }
    void setWindowOffset(uint64_t requested) { m_windowOffset = windowOffsetFor(requested); }
    uint64_t windowOffset() const { return m_windowOffset; }

    static constexpr size_t fileSize() { return barStart(EMU_NUM_BARS); }
    static constexpr uint64_t barStart(unsigned bar)
    {
        uint64_t start = 0;
        for (unsigned i = 0; i < bar; ++i) {
            start += EMU_BAR_SIZE[i] + EMU_WINDOW_PAGE;
        }
        return start;
    }

private:
    volatile uint64_t* word(unsigned bar, uint64_t offset) const;

    int m_device;
    uint8_t* m_file;
    uint64_t m_windowOffset = 0;
};

}  // namespace varek::emu
