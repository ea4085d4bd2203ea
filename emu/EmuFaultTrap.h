#pragma once

// Turns the program's accesses to mapped register windows into calls of the
// emulated card. Windows are registered here when mapped; a store faults, and
// the handler decodes the instruction, lets the card perform it and resumes
// after it. Loads read the window directly. Faults outside
// the windows go to the handler that was installed before. Registration
// from any thread; the handler runs in the faulting thread.

#include <cstdint>

namespace varek::emu {

class EmuCard;

class EmuFaultTrap {
public:
    // Installs the handler on first use; false if the window table is full.
    static bool addWindow(void* start, uint64_t length, EmuCard* card, unsigned bar);
    // Forgets every window that overlaps the range.
    static void removeWindows(void* start, uint64_t length);
};

}  // namespace varek::emu
