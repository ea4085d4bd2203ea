#pragma once

// The driver's side of one emulated card's interrupts: for each, the interrupts pending, a cancel
// and a mask. raise() delivers an interrupt unless the driver masked it; wait() blocks the caller
// until one is pending or the wait is cancelled. Every member is thread-safe.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace varek::emu {

class EmuInterrupts {
public:
    // Interrupts per card; every irq below is less.
    static constexpr unsigned COUNT = 8;

    // None pending, cancelled or masked.
    void reset();

    void wait(unsigned irq);
    void cancel(unsigned irq);
    void clear(unsigned irq);
    void mask(unsigned irq);
    void unmask(unsigned irq);
    // Lost when masked at the driver.
    void raise(unsigned irq);

private:
    struct Interrupt {
        uint64_t pending = 0;
        bool cancelled = false;
        bool masked = false;
    };

    std::mutex m_mutex;
    std::condition_variable m_wake;
    Interrupt m_irqs[COUNT];
};

}  // namespace varek::emu
