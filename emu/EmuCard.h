#pragma once

// One emulated card: its register file and the firmware's reactions to
// register stores (descriptor start and stop, pointer flags, resets), here;
// the DMA engine thread with its behaviour profile, in EmuCardDma.cpp; the
// driver's interrupt state (EmuInterrupts) and the log of the program's
// stores (EmuStoreLog). The emulator core calls it under its own lock; the
// fault trap calls programStore from the faulting thread; waitIrq blocks the
// caller. Every member is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"
#include "emu/EmuInterrupts.h"
#include "emu/EmuRegisters.h"
#include "emu/EmuStoreLog.h"

namespace varek::emu {

class EmuCmem;

class EmuCard {
public:
    EmuCard(int device, EmuCmem& memory, const EmuConfig& config);
    ~EmuCard();
    EmuCard(const EmuCard&) = delete;
    EmuCard& operator=(const EmuCard&) = delete;

    // Identity registers, window offset and DMA behaviour from the configuration.
    void configure(const EmuConfig& config);
    // Power-on state: registers, interrupts and the logs.
    void reset(const EmuConfig& config);

    // A view of a BAR for the program, registered with the fault trap;
    // MAP_FAILED with errno set on failure.
    void* mapWindow(unsigned bar, size_t length);
    // A store of the program at a byte offset into its mapping of a window.
    void programStore(unsigned bar, uint64_t mappingOffset, unsigned size, uint64_t value);

    void startEngine();
    void stopEngine();
    bool engineRunning() const { return m_engine.joinable(); }

    // Driver side of the interrupts (irq below 8).
    void waitIrq(unsigned irq);
    void cancelIrq(unsigned irq);
    void clearIrq(unsigned irq);
    void maskIrq(unsigned irq);
    void unmaskIrq(unsigned irq);
    // The card raising an interrupt: delivered if enabled in INT_TAB_ENABLE
    // and not masked at the driver; lost otherwise.
    void raiseIrq(unsigned irq);

    uint64_t peek(unsigned bar, uint64_t offset);
    void poke(unsigned bar, uint64_t offset, uint64_t value);
    std::vector<EmuRegisterWrite> writes();
    // Stores of the program since the last reset or clear: to the register word at a byte offset
    // of a BAR, to every descriptor's SW_POINTER, and to any register. Each one is a trap, the
    // emulation's costliest step.
    uint64_t storesTo(unsigned bar, uint64_t offset);
    uint64_t softwarePointerStores();
    uint64_t stores();
    std::vector<EmuPointerState> pointerStates();
    void clearWrites();
    uint64_t dmaFaults();

private:
    using Clock = std::chrono::steady_clock;

    // What the engine does at a descriptor's next update.
    struct Step {
        uint64_t most = 0;     // bytes at most
        bool across = false;   // may cross the ring's end
        bool showEnd = false;  // a lap's last update leaves FW_POINTER at the end
        bool split = false;    // pause between FW_POINTER and the flag
        bool flagFirst = false;
        Clock::time_point notBefore{};
    };
    struct Descriptor {
        uint64_t streamBytes = 0;
        uint64_t generation = 0;
        Clock::time_point started{};
        Clock::time_point updated{};
        uint64_t random = 0;
        uint64_t splits = 0;
        bool planned = false;
        Step step;
    };

    // The registers and the firmware's reactions to stores.
    void applyIdentity();
    void storeLocked(unsigned bar, uint64_t offset, unsigned size, uint64_t value);
    void firmwareStore(unsigned bar, uint64_t word, uint64_t old_value, uint64_t new_value);
    void enableChanged(uint32_t old_bits, uint32_t new_bits);
    void registerReset();

    // The DMA engine, on its own thread but for the starts and resets that stores cause.
    void dmaReset();
    void startDescriptor(unsigned index);
    void engineLoop();
    Step plan(unsigned index, uint64_t start, uint64_t end, uint64_t position, uint64_t tlp);
    bool serviceDescriptor(unsigned index, std::unique_lock<std::mutex>& lock, Clock::time_point& wake_at);
    bool writeData(uint64_t start, uint64_t end, uint64_t position, uint64_t bytes, uint64_t stream_offset);
    bool publish(unsigned index, uint64_t pointer, uint64_t toggle, uint64_t set, std::unique_lock<std::mutex>& lock);
    void logPointer(unsigned index);

    const int m_device;
    EmuCmem& m_memory;
    int m_fileFd;
    uint8_t* m_file;
    EmuRegisters m_registers;

    std::mutex m_mutex;  // register stores, descriptors, the log, the engine's wake-up
    std::condition_variable m_wake;
    EmuConfig m_config;
    Descriptor m_descriptors[8];
    EmuStoreLog m_log;
    uint64_t m_dmaFaults = 0;
    bool m_stopEngine = false;
    std::thread m_engine;

    EmuInterrupts m_interrupts;
};

}  // namespace varek::emu
