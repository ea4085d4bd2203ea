#include "emu/EmuCard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emu/EmuDmaLayout.h"
#include "emu/EmuFaultTrap.h"
#include "emu/EmuLibc.h"

namespace varek::emu {

namespace {

// BAR0 beyond the DMA registers (EmuDmaLayout.h).
constexpr uint64_t BAR_COPIES = 0x300;
constexpr uint64_t BAR_COPIES_END = 0x330;
constexpr uint64_t SOFT_RESET = 0x430;
constexpr uint64_t REGISTER_RESET = 0x440;
// An offset in BAR1, unlike the BAR0 offsets above.
constexpr uint64_t INT_TAB_ENABLE = 0x100;

// BAR2 identity registers; the program cannot change them.
constexpr uint64_t REG_MAP_VERSION = 0x0000;
constexpr uint64_t BOARD_ID_TIMESTAMP = 0x0010;
constexpr uint64_t GIT_COMMIT_TIME = 0x0020;
constexpr uint64_t GIT_TAG = 0x0030;
constexpr uint64_t GIT_COMMIT_NUMBER = 0x0040;
constexpr uint64_t GIT_HASH = 0x0050;
constexpr uint64_t GENERIC_CONSTANTS = 0x0070;
constexpr uint64_t CARD_TYPE = 0x0080;
constexpr uint64_t PCIE_ENDPOINT = 0x0090;
constexpr uint64_t NUMBER_OF_PCIE_ENDPOINTS = 0x00A0;
constexpr uint64_t READ_ONLY_BAR2[] = {
    REG_MAP_VERSION, BOARD_ID_TIMESTAMP, GIT_COMMIT_TIME, GIT_TAG,       GIT_COMMIT_NUMBER,
    GIT_HASH,        GENERIC_CONSTANTS,  CARD_TYPE,       PCIE_ENDPOINT, NUMBER_OF_PCIE_ENDPOINTS};

uint64_t byteMask(unsigned bytes)
{
    // Shifting a 64-bit value by 64 is undefined, so a full word has its own branch; 4 bytes give
    // 0xFFFFFFFF.
    return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
}

bool readOnly(unsigned bar, uint64_t word)
{
    if (bar == EMU_BAR0) {
        return (word >= STATUS_BASE && word < STATUS_END) || (word >= BAR_COPIES && word < BAR_COPIES_END);
    }
    if (bar == EMU_BAR2) {
        return std::find(std::begin(READ_ONLY_BAR2), std::end(READ_ONLY_BAR2), word) != std::end(READ_ONLY_BAR2);
    }
    return false;
}

// The register file: one shared memory object, so that the program's windows
// and the emulator's own view show the same words.
uint8_t* mapFile(int fd)
{
    void* file = MAP_FAILED;
    if (fd >= 0 && ftruncate(fd, EmuRegisters::fileSize()) == 0) {
        file = EmuLibc::mmap(nullptr, EmuRegisters::fileSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (file == MAP_FAILED) {
        std::fprintf(stderr, "vorqi emulator: cannot create the register file\n");
        std::abort();
    }
    return static_cast<uint8_t*>(file);
}

}  // namespace

EmuCard::EmuCard(int device, EmuCmem& memory, const EmuConfig& config)
    : m_device(device)
    , m_memory(memory)
    , m_fileFd(memfd_create("vorqi-emu-registers", MFD_CLOEXEC))
    , m_file(mapFile(m_fileFd))
    , m_registers(device, m_file)
    , m_config(config)
{
    reset(config);
}

EmuCard::~EmuCard()
{
    // The engine writes registers in the mapping, so it must have ended before the file is
    // unmapped.
    stopEngine();
    EmuLibc::munmap(m_file, EmuRegisters::fileSize());
    EmuLibc::close(m_fileFd);
}

void EmuCard::applyIdentity()
{
    m_registers.write(EMU_BAR2, REG_MAP_VERSION, m_config.regMapVersion);
    m_registers.write(EMU_BAR2, BOARD_ID_TIMESTAMP, m_config.boardIdTimestamp);
    m_registers.write(EMU_BAR2, GIT_COMMIT_TIME, m_config.boardIdTimestamp);
    m_registers.write(EMU_BAR2, GIT_TAG, m_config.gitTag);
    m_registers.write(EMU_BAR2, GIT_COMMIT_NUMBER, m_config.gitCommitNumber);
    m_registers.write(EMU_BAR2, GENERIC_CONSTANTS, (uint64_t{EmuInterrupts::COUNT} << 8) | DESCRIPTORS);
    m_registers.write(EMU_BAR2, CARD_TYPE, m_config.cardType);
    m_registers.write(EMU_BAR2, PCIE_ENDPOINT, m_config.endpoints[m_device]);
    m_registers.write(EMU_BAR2, NUMBER_OF_PCIE_ENDPOINTS, m_config.numberOfEndpoints);
}

// May be called while the engine runs. Registers survive unless the window offset changes; then
// they are all wiped, which also disables the descriptors. A step already planned keeps its old
// profile, while rate and byte limits are read afresh at the next visit.
void EmuCard::configure(const EmuConfig& config)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = config;
    if (EmuRegisters::windowOffsetFor(config.windowOffset) != m_registers.windowOffset()) {
        m_registers.setWindowOffset(config.windowOffset);
        registerReset();
    }
    applyIdentity();
    m_wake.notify_all();
}

void EmuCard::reset(const EmuConfig& config)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_config = config;
        m_registers.setWindowOffset(config.windowOffset);
        registerReset();
        for (Descriptor& descriptor : m_descriptors) {
            descriptor = Descriptor{};
        }
        m_log.clear();
        m_dmaFaults = 0;
    }
    m_interrupts.reset();
}

void* EmuCard::mapWindow(unsigned bar, size_t length)
{
    if (bar >= EMU_NUM_BARS || length == 0 || length > EMU_BAR_SIZE[bar] + EMU_WINDOW_PAGE) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // Mapped read-only, so that a program's store faults instead of changing the shared file;
    // EmuFaultTrap receives the window with its card and BAR.
    void* window = EmuLibc::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_fileFd,
                                 static_cast<off_t>(EmuRegisters::barStart(bar)));
    if (window != MAP_FAILED && !EmuFaultTrap::addWindow(window, length, this, bar)) {
        EmuLibc::munmap(window, length);
        // Set after munmap, which may change errno itself.
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return window;
}

void EmuCard::programStore(unsigned bar, uint64_t mappingOffset, unsigned size, uint64_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (mappingOffset < m_registers.windowOffset()) {
        return;
    }
    const uint64_t offset = mappingOffset - m_registers.windowOffset();
    m_log.recordStore(bar, offset, size, value);
    const unsigned first = static_cast<unsigned>(std::min<uint64_t>(size, 8 - (offset & 7)));
    storeLocked(bar, offset, first, value);
    if (first < size) {
        storeLocked(bar, offset + first, size - first, value >> (8 * first));
    }
}

void EmuCard::storeLocked(unsigned bar, uint64_t offset, unsigned size, uint64_t value)
{
    const uint64_t word = offset & ~uint64_t{7};
    if (word >= EMU_BAR_SIZE[bar] || readOnly(bar, word)) {
        return;
    }
    const unsigned shift = static_cast<unsigned>(offset & 7) * 8;
    // 4 bytes at offset 0x1C go to word 0x18 with a shift of 32: the mask is 0xFFFFFFFF00000000
    // and the lower half stays.
    const uint64_t mask = byteMask(size) << shift;
    const uint64_t old_value = m_registers.read(bar, word);
    const uint64_t new_value = (old_value & ~mask) | ((value << shift) & mask);
    m_registers.write(bar, word, new_value);
    // The register is written before the card reacts, because a reaction may overwrite it, as the
    // resets do.
    firmwareStore(bar, word, old_value, new_value);
    if (EmuRegisters::WriteHandler handler = EmuRegisters::writeHandler(bar, word)) {
        handler(m_registers, word, old_value, new_value);
    }
}

// Carries out what a store to BAR0 asks of the card; m_mutex must be held. The three reset
// registers act on any store, whatever its value.
void EmuCard::firmwareStore(unsigned bar, uint64_t word, uint64_t old_value, uint64_t new_value)
{
    if (bar != EMU_BAR0) {
        return;
    }
    if (word == DMA_DESC_ENABLE) {
        enableChanged(static_cast<uint32_t>(old_value & 0xFF), static_cast<uint32_t>(new_value & 0xFF));
    } else if (word < DESCRIPTOR_STRIDE * DESCRIPTORS && word % DESCRIPTOR_STRIDE == SW_POINTER) {
        // A pointer that moves backwards has wrapped into the next lap.
        if (new_value < old_value) {
            // Word 0x38, for example, belongs to descriptor 1, whose flags lie at 0x218.
            const uint64_t flags = status(static_cast<unsigned>(word / DESCRIPTOR_STRIDE)) + 8;
            m_registers.write(EMU_BAR0, flags, m_registers.read(EMU_BAR0, flags) ^ EVEN_PC);
        }
        // The engine may be asleep for lack of room, which this store may just have made.
        m_wake.notify_all();
    } else if (word == DMA_RESET) {
        dmaReset();
    } else if (word == SOFT_RESET) {
        for (Descriptor& descriptor : m_descriptors) {
            // The rate budget is elapsed time times rate minus streamBytes, so both restart
            // together; clearing the bytes alone would release a burst.
            descriptor.streamBytes = 0;
            descriptor.started = Clock::now();
        }
        m_registers.write(EMU_BAR0, SOFT_RESET, 0);
    } else if (word == REGISTER_RESET) {
        registerReset();
    }
}

void EmuCard::enableChanged(uint32_t old_bits, uint32_t new_bits)
{
    for (unsigned i = 0; i < DESCRIPTORS; ++i) {
        const uint32_t bit = 1u << i;
        // Only changed bits count: going from 0x01 to 0x03 starts descriptor 1 and leaves
        // descriptor 0 running undisturbed.
        if ((old_bits & bit) == (new_bits & bit)) {
            continue;
        }
        if ((new_bits & bit) != 0) {
            startDescriptor(i);
        } else {
            // An engine step that is writing data without the lock sees the new number and drops
            // its result.
            ++m_descriptors[i].generation;
        }
    }
    m_wake.notify_all();
}

void EmuCard::registerReset()
{
    // Order matters: the wipe also takes the identity registers, which are then restored, and the
    // reset handlers run last on the fresh file. The enable bits vanish without enableChanged(),
    // hence the new generations.
    std::memset(m_file, 0, EmuRegisters::fileSize());
    for (Descriptor& descriptor : m_descriptors) {
        ++descriptor.generation;
    }
    applyIdentity();
    m_registers.runResetHandlers();
}

void EmuCard::waitIrq(unsigned irq)
{
    m_interrupts.wait(irq);
}

void EmuCard::cancelIrq(unsigned irq)
{
    m_interrupts.cancel(irq);
}

void EmuCard::clearIrq(unsigned irq)
{
    m_interrupts.clear(irq);
}

void EmuCard::maskIrq(unsigned irq)
{
    m_interrupts.mask(irq);
}

void EmuCard::unmaskIrq(unsigned irq)
{
    m_interrupts.unmask(irq);
}

void EmuCard::raiseIrq(unsigned irq)
{
    if ((m_registers.read(EMU_BAR1, INT_TAB_ENABLE) & (uint64_t{1} << irq)) == 0) {
        return;
    }
    m_interrupts.raise(irq);
}

uint64_t EmuCard::peek(unsigned bar, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registers.read(bar, offset);
}

// Sets a register behind the program's back: no read-only check, no log or count, and no reaction
// of the card. Setting an enable bit this way skips startDescriptor().
void EmuCard::poke(unsigned bar, uint64_t offset, uint64_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registers.write(bar, offset, value);
    m_wake.notify_all();
}

std::vector<EmuRegisterWrite> EmuCard::writes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log.writes();
}

uint64_t EmuCard::storesTo(unsigned bar, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log.storesTo(bar, offset);
}

uint64_t EmuCard::softwarePointerStores()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t total = 0;
    for (unsigned index = 0; index < DESCRIPTORS; ++index) {
        total += m_log.storesTo(EMU_BAR0, descriptor(index, SW_POINTER));
    }
    return total;
}

uint64_t EmuCard::stores()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log.stores();
}

std::vector<EmuPointerState> EmuCard::pointerStates()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log.pointerStates();
}

void EmuCard::clearWrites()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

uint64_t EmuCard::dmaFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dmaFaults;
}

}  // namespace varek::emu
