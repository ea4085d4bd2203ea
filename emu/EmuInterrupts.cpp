/*
 * Blocks threads until an interrupt is raised or their wait is cancelled, using one state entry
 * per interrupt under a single mutex. raise() and cancel() change an entry and wake all waiters,
 * and each waiter then checks its own entry again.
 */
#include "emu/EmuInterrupts.h"

namespace varek::emu {

void EmuInterrupts::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Interrupt& interrupt : m_irqs) {
        interrupt = Interrupt{};
    }
}

void EmuInterrupts::wait(unsigned irq)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Interrupt& state = m_irqs[irq];
    for (;;) {
        if (state.pending != 0) {
            // Takes all pending interrupts at once: three raises before a wait let one wait
            // return, not three.
            state.pending = 0;
            return;
        }
        if (state.cancelled) {
            // While masked a cancel stays in force, so that a thread that loops
            // back into the wait after being cancelled is not caught for good.
            if (!state.masked) {
                state.cancelled = false;
            }
            return;
        }
        m_wake.wait(lock);
    }
}

void EmuInterrupts::cancel(unsigned irq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_irqs[irq].cancelled = true;
    // All interrupts share the condition variable, so waking a single thread could pick one that
    // waits for another interrupt.
    m_wake.notify_all();
}

void EmuInterrupts::clear(unsigned irq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_irqs[irq].pending = 0;
}

void EmuInterrupts::mask(unsigned irq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_irqs[irq].masked = true;
}

void EmuInterrupts::unmask(unsigned irq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_irqs[irq].masked = false;
    // Ends the cancel that masking kept in force, so the next wait blocks again.
    m_irqs[irq].cancelled = false;
}

void EmuInterrupts::raise(unsigned irq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Interrupt& state = m_irqs[irq];
    if (state.masked) {
        return;
    }
    ++state.pending;
    m_wake.notify_all();
}

}  // namespace varek::emu
