#pragma once

// The emulator's test interface for tests that link the emulator library:
// configuration, fault injection, logs of what the program asked for, the
// count of what is handed out, and direct access to card registers. Any
// thread may call it; it takes the emulator's lock.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/EmuConfig.h"

namespace varek::emu {

// Every request and node operation a fault can be injected into.
enum class EmuRequest : unsigned {
    OpenCmem,
    CmemGet,
    CmemSetUaddr,
    CmemFree,
    MmapCmem,
    OpenCard,
    GetCards,
    SetCard,
    GetTlp,
    WaitIrq,
    CancelIrqWait,
    ClearIrq,
    ResetIrqCounters,
    MaskIrq,
    UnmaskIrq,
    GetLock,
    ReleaseLock,
    MmapBar,
    Count
};

// One driver request as the program issued it; argument is the interrupt,
// device or card number, or the handle, as the request carries.
struct EmuRequestRecord {
    EmuRequest request;
    uint64_t argument;
    int result;
};

// One store of the program into a register window.
struct EmuRegisterWrite {
    unsigned bar;
    uint64_t offset;
    unsigned size;
    uint64_t value;
};

// One state of a descriptor's pointer registers as the card showed it:
// FW_POINTER, the status word (DESC_DONE, EVEN_DMA, EVEN_PC) and the time
// since the descriptor's previous state.
struct EmuPointerState {
    unsigned descriptor;
    uint64_t fwPointer;
    uint64_t flags;
    uint64_t quietMicroseconds;
};

// How an injected fault strikes: the nth call fails with the error; the nth
// call blocks for the configured time, then fails with ETIMEDOUT; or every
// call fails with a chance in percent, drawn from the seed.
enum class EmuFaultMode { Nth, Timeout, Random };

// What the drivers have handed to this process and not yet taken back.
struct EmuHandedOut {
    int cmemDescriptors = 0;
    int cardDescriptors = 0;
    int segments = 0;
    int segmentMappings = 0;
    int windowMappings = 0;
    int lockGrants = 0;
    int engineThreads = 0;

    bool operator==(const EmuHandedOut&) const = default;
};

class EmuControl {
public:
    // Text names of the requests as VORQI_EMU_FAIL uses them (REQ:n,
    // REQ:n:timeout, REQ:random:p, or * for REQ: see the README).
    static const char* requestName(EmuRequest request);

    static EmuConfig configForTest();
    // Replaces the configuration; identity registers follow it at once.
    static void configureForTest(const EmuConfig& config);
    // Back to the environment's configuration, all registers, interrupts,
    // faults and logs cleared. Call only when nothing is handed out.
    static void resetForTest();

    // The nth call of the request from now on (1: the next) fails with error.
    static void failRequestForTest(EmuRequest request, unsigned nth, int error = EIO);
    // The nth call blocks for the configured time, then fails with ETIMEDOUT.
    static void timeOutRequestForTest(EmuRequest request, unsigned nth);
    // Every call fails with the chance of percent, drawn from the seed.
    static void failRandomlyForTest(EmuRequest request, unsigned percent);

    // The seed in effect (the configured one, or the one chosen for 0), and
    // the line VORQI_EMU_LOG prints: print it when a test fails.
    static uint64_t seedForTest();
    static std::string describeForTest();
    // The pointer states the card showed since the last reset or clear.
    static std::vector<EmuPointerState> pointerStatesForTest(int device);

    static EmuHandedOut handedOutForTest();
    static std::vector<EmuRequestRecord> requestsForTest();
    static std::vector<EmuRegisterWrite> registerWritesForTest(int device);
    // Stores of the program to the register at a byte offset of a BAR since the last reset or
    // clear, however many: the write log keeps only the latest.
    static uint64_t registerStoresForTest(int device, unsigned bar, uint64_t offset);
    static void clearLogsForTest();

    // Register words of a device, bypassing the firmware's reactions.
    static uint64_t peekForTest(int device, unsigned bar, uint64_t offset);
    static void pokeForTest(int device, unsigned bar, uint64_t offset, uint64_t value);
    // Fires an interrupt as the card would: only if enabled at the card and
    // not masked at the driver.
    static void raiseInterruptForTest(int device, unsigned irq);
    // DMA writes the engine dropped because no segment held the address.
    static uint64_t dmaFaultsForTest();
    // Names of the contiguous segments not yet freed, as the program gave them.
    static std::vector<std::string> segmentNamesForTest();
};

}  // namespace varek::emu
