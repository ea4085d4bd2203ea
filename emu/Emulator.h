#pragma once

// The emulated drivers of one process: which descriptors are emulated nodes,
// the driver requests on them, the mappings they handed out, the cards, the
// contiguous-memory segments, the shared lock table, injected faults and the
// request log. The interposed system calls reach it through get(); each entry
// returns false when the call is not for an emulated node. Thread-safe.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "emu/EmuCard.h"
#include "emu/EmuCmem.h"
#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"
#include "emu/EmuLockTable.h"

namespace varek::emu {

// An injected fault: count is the call (Nth, Timeout) or the chance in
// percent (Random); 0 injects nothing.
struct EmuFault {
    EmuFaultMode mode = EmuFaultMode::Nth;
    unsigned count = 0;
    int error = 0;
};

class Emulator {
public:
    // The emulator, built on first use; null once it has been destroyed.
    static Emulator* get();
    // Emulated descriptors and mappings handed out: while both are 0, calls on
    // other descriptors pass without taking the lock.
    static std::atomic<int> s_descriptors;
    static std::atomic<int> s_mappings;

    Emulator();
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    int open(const char* path, int flags);
    bool close(int fd, int& result);
    bool ioctl(int fd, unsigned long request, void* argument, int& result);
    bool mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset, void*& result);
    bool munmap(void* address, size_t length, int& result);

    EmuConfig config();
    void configure(const EmuConfig& config);
    void reset();
    void failRequest(EmuRequest request, const EmuFault& fault);
    EmuHandedOut handedOut();
    std::vector<EmuRequestRecord> requests();
    void clearLogs();
    EmuCard& card(int device);
    uint64_t dmaFaults();
    std::vector<std::string> segmentNames();

private:
    enum class Kind { Cmem, Card };
    struct Descriptor {
        Kind kind;
        int device = -1;                                   // the card SETCARD bound it to
        std::vector<std::pair<uint32_t, uint32_t>> locks;  // device and tag of each grant
    };
    struct Window {
        uintptr_t address;
        size_t length;
        int device;
        unsigned bar;
    };
    using Lock = std::unique_lock<std::mutex>;

    bool injected(EmuRequest request, uint64_t argument, int& result, Lock& lock);
    void record(EmuRequest request, uint64_t argument, int result);
    int cardRequest(Descriptor& descriptor, unsigned long request, void* argument);
    int irqRequest(Descriptor& descriptor, unsigned long request, uint32_t irq);
    void applyConfig(const EmuConfig& config);
    void updateEngine(int device);
    void loadFaults(const std::string& text);
    void logStores();
    EmuCard& cardLocked(int device);
    uint64_t barAddress(int device, unsigned bar) const;

    std::mutex m_mutex;
    EmuConfig m_config;
    std::map<int, Descriptor> m_descriptors;
    std::vector<Window> m_windows;
    std::unique_ptr<EmuCard> m_cards[EMU_MAX_DEVICES];
    EmuCmem m_cmem;
    std::unique_ptr<EmuLockTable> m_locks;
    EmuFault m_faults[static_cast<unsigned>(EmuRequest::Count)];
    uint64_t m_random = 0;  // draws of the random faults
    std::vector<EmuRequestRecord> m_requests;
};

}  // namespace varek::emu
