/*
 * Passes static test calls on to the one Emulator object and holds no state of its own beyond a
 * table of request names. Calls that name a device go through that device's card; the others act
 * on the emulator as a whole. The three fault calls end in the same failRequest and differ in the
 * mode, number and error they hand over.
 */
#include "emu/EmuControl.h"

#include "emu/Emulator.h"

namespace varek::emu {

namespace {

// Indexed by the value of EmuRequest, so the order must follow the enum: WaitIrq is 9 and finds
// WAIT_IRQ.
constexpr const char* REQUEST_NAMES[] = {
    "OPEN_CMEM",          "CMEM_RCC_GET", "SETUADDR",   "CMEM_FREE", "MMAP_CMEM",       "OPEN_CARD",
    "GETCARDS",           "SETCARD",      "GET_TLP",    "WAIT_IRQ",  "CANCEL_IRQ_WAIT", "CLEAR_IRQ",
    "RESET_IRQ_COUNTERS", "MASK_IRQ",     "UNMASK_IRQ", "GETLOCK",   "RELEASELOCK",     "MMAP_BAR"};
// Catches a request added on one side only; two swapped names would still compile.
static_assert(std::size(REQUEST_NAMES) == static_cast<size_t>(EmuRequest::Count));

Emulator& emulator()
{
    return *Emulator::get();
}

}  // namespace

const char* EmuControl::requestName(EmuRequest request)
{
    const auto index = static_cast<size_t>(request);
    // Count and values beyond it have no name and give the question mark instead of a read past
    // the table.
    return index < std::size(REQUEST_NAMES) ? REQUEST_NAMES[index] : "?";
}

EmuConfig EmuControl::configForTest()
{
    return emulator().config();
}

void EmuControl::configureForTest(const EmuConfig& config)
{
    emulator().configure(config);
}

void EmuControl::resetForTest()
{
    emulator().reset();
}

void EmuControl::failRequestForTest(EmuRequest request, unsigned nth, int error)
{
    emulator().failRequest(request, {EmuFaultMode::Nth, nth, error});
}

void EmuControl::timeOutRequestForTest(EmuRequest request, unsigned nth)
{
    emulator().failRequest(request, {EmuFaultMode::Timeout, nth, ETIMEDOUT});
}

void EmuControl::failRandomlyForTest(EmuRequest request, unsigned percent)
{
    // In this mode the second field carries the chance, not a call number: 25 means one call in
    // four on average.
    emulator().failRequest(request, {EmuFaultMode::Random, percent, EIO});
}

uint64_t EmuControl::seedForTest()
{
    return emulator().config().seed;
}

std::string EmuControl::describeForTest()
{
    return emulator().config().describe();
}

std::vector<EmuPointerState> EmuControl::pointerStatesForTest(int device)
{
    return emulator().card(device).pointerStates();
}

EmuHandedOut EmuControl::handedOutForTest()
{
    return emulator().handedOut();
}

std::vector<EmuRequestRecord> EmuControl::requestsForTest()
{
    return emulator().requests();
}

std::vector<EmuRegisterWrite> EmuControl::registerWritesForTest(int device)
{
    return emulator().card(device).writes();
}

uint64_t EmuControl::registerStoresForTest(int device, unsigned bar, uint64_t offset)
{
    return emulator().card(device).storesTo(bar, offset);
}

void EmuControl::clearLogsForTest()
{
    emulator().clearLogs();
}

uint64_t EmuControl::peekForTest(int device, unsigned bar, uint64_t offset)
{
    return emulator().card(device).peek(bar, offset);
}

void EmuControl::pokeForTest(int device, unsigned bar, uint64_t offset, uint64_t value)
{
    emulator().card(device).poke(bar, offset, value);
}

void EmuControl::raiseInterruptForTest(int device, unsigned irq)
{
    emulator().card(device).raiseIrq(irq);
}

uint64_t EmuControl::dmaFaultsForTest()
{
    return emulator().dmaFaults();
}

std::vector<std::string> EmuControl::segmentNamesForTest()
{
    return emulator().segmentNames();
}

}  // namespace varek::emu
