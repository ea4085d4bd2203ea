#include "emu/EmuCard.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emu/EmuCmem.h"
#include "emu/EmuFaultTrap.h"
#include "emu/EmuLibc.h"

namespace emu {

namespace {

// BAR0 layout as the card class programs it.
constexpr uint64_t DESCRIPTOR_STRIDE = 0x20;
constexpr uint64_t START_ADDRESS = 0x00;
constexpr uint64_t END_ADDRESS = 0x08;
constexpr uint64_t CONTROL = 0x10;
constexpr uint64_t SW_POINTER = 0x18;
constexpr uint64_t STATUS_BASE = 0x200;
constexpr uint64_t STATUS_STRIDE = 0x10;
constexpr uint64_t STATUS_END = 0x280;
constexpr uint64_t BAR_COPIES = 0x300;
constexpr uint64_t BAR_COPIES_END = 0x330;
constexpr uint64_t DMA_DESC_ENABLE = 0x400;
constexpr uint64_t DMA_RESET = 0x420;
constexpr uint64_t SOFT_RESET = 0x430;
constexpr uint64_t REGISTER_RESET = 0x440;
constexpr uint64_t INT_TAB_ENABLE = 0x100;

constexpr uint64_t NUM_WORDS_MASK = 0x7FF;
constexpr uint64_t FROMHOST = 1ull << 11;
constexpr uint64_t WRAP_AROUND = 1ull << 12;
constexpr uint64_t DESC_DONE = 1ull << 0;
constexpr uint64_t EVEN_DMA = 1ull << 1;
constexpr uint64_t EVEN_PC = 1ull << 2;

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

constexpr unsigned DESCRIPTORS = 8;
constexpr unsigned IRQS = 8;
// Largest piece the engine writes before it publishes the firmware pointer.
constexpr uint64_t MAX_CHUNK = uint64_t{1} << 20;
// A TLP size of 0 words stands for the largest one the field can hold.
constexpr uint64_t EMPTY_FIELD_TLP = (NUM_WORDS_MASK + 1) * 4;
constexpr auto IDLE_WAIT = std::chrono::milliseconds(100);

uint64_t descriptor(unsigned index, uint64_t reg)
{
    return DESCRIPTOR_STRIDE * index + reg;
}

uint64_t status(unsigned index)
{
    return STATUS_BASE + STATUS_STRIDE * index;
}

uint64_t byteMask(unsigned bytes)
{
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

// Byte b of the stream is byte b % 8 of the little-endian word b / 8.
// A real card's DMA writes the program's memory from outside the process, ordered for the program
// only by the firmware pointer it publishes afterwards; this thread stands in for it. So its
// stores stay out of the thread sanitizer's sight, or every read of the ring would show as a race
// with a thread that does not exist on a real system. Kept out of line, so that no instrumented
// caller takes its stores in, and free of library calls, which the sanitizer would see.
__attribute__((no_sanitize("thread"), noinline)) void fillPattern(uint8_t* target, uint64_t stream_offset,
                                                                  uint64_t length)
{
    if (stream_offset % 8 == 0 && length % 8 == 0 && reinterpret_cast<uintptr_t>(target) % 8 == 0) {
        auto* words = reinterpret_cast<uint64_t*>(target);
        const uint64_t first = stream_offset / 8;
        for (uint64_t i = 0; i < length / 8; ++i) {
            words[i] = first + i;
        }
        return;
    }
    for (uint64_t i = 0; i < length; ++i) {
        const uint64_t byte = stream_offset + i;
        target[i] = static_cast<uint8_t>((byte / 8) >> (8 * (byte % 8)));
    }
}

// Bytes the card may move from fw before it reaches the software pointer:
// equal address-cycle flags put both pointers in the same lap, different
// ones put the software pointer a lap ahead. Inconsistent pointers give 0.
uint64_t room(uint64_t start, uint64_t end, uint64_t fw, uint64_t sw, uint64_t flags)
{
    if (sw < start || sw >= end) {
        return 0;
    }
    const bool same_lap = ((flags & EVEN_DMA) != 0) == ((flags & EVEN_PC) != 0);
    if (same_lap) {
        return sw >= fw ? sw - fw : 0;
    }
    return fw >= sw ? sw + (end - start) - fw : 0;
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
    , m_storeCounts(storeIndex(EMU_NUM_BARS, 0))
{
    reset(config);
}

EmuCard::~EmuCard()
{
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
    m_registers.write(EMU_BAR2, GENERIC_CONSTANTS, (uint64_t{IRQS} << 8) | DESCRIPTORS);
    m_registers.write(EMU_BAR2, CARD_TYPE, m_config.cardType);
    m_registers.write(EMU_BAR2, PCIE_ENDPOINT, m_config.endpoints[m_device]);
    m_registers.write(EMU_BAR2, NUMBER_OF_PCIE_ENDPOINTS, m_config.numberOfEndpoints);
}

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
        m_writeCount = 0;
        std::fill(m_storeCounts.begin(), m_storeCounts.end(), 0);
        m_stores = 0;
        m_pointerLog.clear();
        m_dmaFaults = 0;
    }
    std::lock_guard<std::mutex> lock(m_irqMutex);
    for (Interrupt& interrupt : m_irqs) {
        interrupt = Interrupt{};
    }
}

void* EmuCard::mapWindow(unsigned bar, size_t length)
{
    if (bar >= EMU_NUM_BARS || length == 0 || length > EMU_BAR_SIZE[bar] + EMU_WINDOW_PAGE) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* window = EmuLibc::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_fileFd,
                                 static_cast<off_t>(EmuRegisters::barStart(bar)));
    if (window != MAP_FAILED && !EmuFaultTrap::addWindow(window, length, this, bar)) {
        EmuLibc::munmap(window, length);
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
    m_writeLog[m_writeCount % WRITE_LOG_SIZE] = {bar, offset, size, value};
    ++m_writeCount;
    ++m_stores;
    if (offset < EMU_BAR_SIZE[bar]) {
        ++m_storeCounts[storeIndex(bar, offset)];
    }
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
    const uint64_t mask = byteMask(size) << shift;
    const uint64_t old_value = m_registers.read(bar, word);
    const uint64_t new_value = (old_value & ~mask) | ((value << shift) & mask);
    m_registers.write(bar, word, new_value);
    firmwareStore(bar, word, old_value, new_value);
    if (EmuRegisters::WriteHandler handler = EmuRegisters::writeHandler(bar, word)) {
        handler(m_registers, word, old_value, new_value);
    }
}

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
            const uint64_t flags = status(static_cast<unsigned>(word / DESCRIPTOR_STRIDE)) + 8;
            m_registers.write(EMU_BAR0, flags, m_registers.read(EMU_BAR0, flags) ^ EVEN_PC);
        }
        m_wake.notify_all();
    } else if (word == DMA_RESET) {
        dmaReset();
    } else if (word == SOFT_RESET) {
        for (Descriptor& descriptor : m_descriptors) {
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
        if ((old_bits & bit) == (new_bits & bit)) {
            continue;
        }
        if ((new_bits & bit) != 0) {
            startDescriptor(i);
        } else {
            ++m_descriptors[i].generation;
        }
    }
    m_wake.notify_all();
}

void EmuCard::startDescriptor(unsigned index)
{
    Descriptor& state = m_descriptors[index];
    const uint64_t generation = state.generation + 1;
    state = Descriptor{};
    state.generation = generation;
    state.started = state.updated = Clock::now();
    // Every start of a descriptor replays the same choices for one seed.
    state.random = m_config.seed ^ ((static_cast<uint64_t>(m_device) * DESCRIPTORS + index + 1) << 40);
    m_registers.write(EMU_BAR0, status(index), m_registers.read(EMU_BAR0, descriptor(index, START_ADDRESS)));
    m_registers.clearBits(EMU_BAR0, status(index) + 8, DESC_DONE);
}

void EmuCard::dmaReset()
{
    const uint64_t enabled = m_registers.read(EMU_BAR0, DMA_DESC_ENABLE);
    m_registers.write(EMU_BAR0, DMA_DESC_ENABLE, enabled & ~uint64_t{0xFF});
    for (unsigned i = 0; i < DESCRIPTORS; ++i) {
        ++m_descriptors[i].generation;
        m_descriptors[i].streamBytes = 0;
        m_registers.write(EMU_BAR0, status(i), 0);
        m_registers.write(EMU_BAR0, status(i) + 8, 0);
    }
    m_registers.write(EMU_BAR0, DMA_RESET, 0);
}

void EmuCard::registerReset()
{
    std::memset(m_file, 0, EmuRegisters::fileSize());
    for (Descriptor& descriptor : m_descriptors) {
        ++descriptor.generation;
    }
    applyIdentity();
    m_registers.runResetHandlers();
}

void EmuCard::startEngine()
{
    if (m_engine.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopEngine = false;
    }
    m_engine = std::thread(&EmuCard::engineLoop, this);
}

void EmuCard::stopEngine()
{
    if (!m_engine.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopEngine = true;
        m_wake.notify_all();
    }
    m_engine.join();
}

void EmuCard::engineLoop()
{
    // The program's signals (Ctrl-C, the watchdog timer) are for its own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), ("emu-dma" + std::to_string(m_device)).c_str());
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopEngine) {
        Clock::time_point wake_at = Clock::now() + IDLE_WAIT;
        bool progressed = false;
        for (unsigned i = 0; i < DESCRIPTORS && !m_stopEngine; ++i) {
            progressed = serviceDescriptor(i, lock, wake_at) || progressed;
        }
        if (!progressed && !m_stopEngine) {
            m_wake.wait_until(lock, wake_at);
        }
    }
}

EmuCard::Step EmuCard::plan(unsigned index, uint64_t start, uint64_t end, uint64_t position, uint64_t tlp)
{
    Descriptor& state = m_descriptors[index];
    const auto pause = std::chrono::microseconds(m_config.pauseMicroseconds);
    const uint64_t size = end - start;
    const uint64_t choice = EmuConfig::nextRandom(state.random);
    EmuProfile profile = m_config.profile;
    if (profile == EmuProfile::Random) {
        profile = static_cast<EmuProfile>(choice % static_cast<uint64_t>(EmuProfile::Random));
    }
    Step step;
    step.most = MAX_CHUNK;
    step.notBefore = Clock::now();
    switch (profile) {
    case EmuProfile::Small:
        step.most = tlp;
        break;
    case EmuProfile::Jumps:
        step.most = size;
        step.across = true;
        break;
    case EmuProfile::Burst:
        // Up to a quarter ring before the end, then a pause in which the ring
        // drains, then half a ring at once across the end.
        if (position != end && position < end - size / 4) {
            step.most = end - size / 4 - position;
        } else {
            step.most = size / 2;
            step.across = true;
            step.notBefore += pause;
        }
        break;
    case EmuProfile::End:
        step.showEnd = true;
        if (position == end) {
            step.notBefore += pause;
        }
        break;
    case EmuProfile::Flip:
        step.across = true;
        step.split = true;
        step.flagFirst = m_config.profile == EmuProfile::Random ? (choice >> 32) % 2 == 0 : state.splits++ % 2 == 0;
        break;
    default:
        break;
    }
    if (m_config.profile == EmuProfile::Random) {
        step.most = std::min(step.most, tlp << ((choice >> 8) % 12));
    }
    return step;
}

bool EmuCard::serviceDescriptor(unsigned index, std::unique_lock<std::mutex>& lock, Clock::time_point& wake_at)
{
    const uint32_t bit = 1u << index;
    if ((m_registers.read(EMU_BAR0, DMA_DESC_ENABLE) & bit) == 0) {
        return false;
    }
    Descriptor& state = m_descriptors[index];
    const uint64_t start = m_registers.read(EMU_BAR0, descriptor(index, START_ADDRESS));
    const uint64_t end = m_registers.read(EMU_BAR0, descriptor(index, END_ADDRESS));
    const uint64_t control = m_registers.read(EMU_BAR0, descriptor(index, CONTROL));
    const uint64_t sw = m_registers.read(EMU_BAR0, descriptor(index, SW_POINTER));
    const uint64_t fw = m_registers.read(EMU_BAR0, status(index));
    const bool from_host = (control & FROMHOST) != 0;
    const bool wrap = (control & WRAP_AROUND) != 0;
    const uint64_t words = control & NUM_WORDS_MASK;
    const uint64_t tlp = words == 0 ? EMPTY_FIELD_TLP : words * 4;
    // FW_POINTER at the end of a circular area stands for its start in the next lap.
    const uint64_t at_end = wrap && fw == end ? EVEN_DMA : 0;
    const uint64_t flags = m_registers.read(EMU_BAR0, status(index) + 8) ^ at_end;
    const uint64_t position = at_end != 0 ? start : fw;

    bool fault = end <= start || position < start || position >= end;
    uint64_t chunk = 0;
    if (!fault) {
        if (!state.planned) {
            state.step = plan(index, start, end, fw, tlp);
            state.planned = true;
        }
        if (Clock::now() < state.step.notBefore) {
            wake_at = std::min(wake_at, state.step.notBefore);
            return false;
        }
        uint64_t space = wrap ? room(start, end, position, sw, flags) : end - position;
        if (!wrap || !state.step.across) {
            space = std::min(space, end - position);
        }
        if (!from_host && m_config.dmaBytes != 0) {
            space = std::min(space, m_config.dmaBytes - std::min(m_config.dmaBytes, state.streamBytes));
        }
        if (m_config.dmaRate != 0) {
            const double rate = static_cast<double>(m_config.dmaRate);
            const double seconds = std::chrono::duration<double>(Clock::now() - state.started).count();
            const auto budget =
                static_cast<uint64_t>(std::max(0.0, seconds * rate - static_cast<double>(state.streamBytes)));
            if (budget < tlp && space >= tlp) {
                const std::chrono::duration<double> wait(static_cast<double>(tlp - budget) / rate);
                wake_at = std::min(wake_at, Clock::now() + std::chrono::duration_cast<Clock::duration>(wait));
            }
            space = std::min(space, budget);
        }
        space = std::min(space, state.step.most);
        chunk = space - space % tlp;
        // A one-shot transfer ends with whatever is left of its area.
        if (chunk == 0 && !wrap && space == end - position) {
            chunk = space;
        }
        if (chunk == 0) {
            return false;
        }
    }

    const uint64_t generation = state.generation;
    bool written = true;
    if (!fault && !from_host) {
        const uint64_t stream_offset = state.streamBytes;
        lock.unlock();
        written = writeData(start, end, position, chunk, stream_offset);
        lock.lock();
        if (state.generation != generation) {
            return true;
        }
    }
    if (fault || !written) {
        ++m_dmaFaults;
        ++state.generation;
        m_registers.clearBits(EMU_BAR0, DMA_DESC_ENABLE, bit);
        return true;
    }
    uint64_t next = position + chunk;
    uint64_t toggle = at_end;
    uint64_t done = 0;
    state.streamBytes += chunk;
    state.planned = false;
    if (next >= end && wrap && !(next == end && state.step.showEnd)) {
        next -= end - start;
        toggle ^= EVEN_DMA;
    } else if (next == end && !wrap) {
        ++state.generation;
        done = DESC_DONE;
        m_registers.clearBits(EMU_BAR0, DMA_DESC_ENABLE, bit);
    }
    if (publish(index, next, toggle, done, lock) && !from_host && m_config.dmaIrq < IRQS) {
        const unsigned irq = m_config.dmaIrq;
        lock.unlock();
        raiseIrq(irq);
        lock.lock();
    }
    return true;
}

// The stream's bytes at the area's position onward, wrapping at its end.
bool EmuCard::writeData(uint64_t start, uint64_t end, uint64_t position, uint64_t bytes, uint64_t stream_offset)
{
    while (bytes > 0) {
        const uint64_t piece = std::min(bytes, end - position);
        uint8_t* target = nullptr;
        // Held until the piece is written: a program may free the segment meanwhile, and its
        // memory must outlive the write, as a real card's bus master finishes its burst.
        const std::shared_ptr<EmuSegment> segment = m_memory.find(position, piece, target);
        if (!segment) {
            return false;
        }
        fillPattern(target, stream_offset, piece);
        stream_offset += piece;
        bytes -= piece;
        position = start;
    }
    return true;
}

// Shows the new pointer and flips the address-cycle flag as the lap asks;
// the program may move EVEN_PC meanwhile. A split update shows one of the
// two a pause before the other, as a reader of both registers may catch a
// card in between; false if the descriptor was stopped meanwhile.
bool EmuCard::publish(unsigned index, uint64_t pointer, uint64_t toggle, uint64_t set,
                      std::unique_lock<std::mutex>& lock)
{
    Descriptor& state = m_descriptors[index];
    const auto show_flags = [&] {
        m_registers.write(EMU_BAR0, status(index) + 8, (m_registers.read(EMU_BAR0, status(index) + 8) ^ toggle) | set);
    };
    if (state.step.split && toggle != 0) {
        const uint64_t generation = state.generation;
        if (state.step.flagFirst) {
            show_flags();
            toggle = 0;
        } else {
            m_registers.write(EMU_BAR0, status(index), pointer);
        }
        logPointer(index);
        const auto until = Clock::now() + std::chrono::microseconds(m_config.pauseMicroseconds);
        m_wake.wait_until(lock, until, [&] { return m_stopEngine || Clock::now() >= until; });
        if (state.generation != generation) {
            return false;
        }
    }
    m_registers.write(EMU_BAR0, status(index), pointer);
    show_flags();
    logPointer(index);
    return true;
}

void EmuCard::logPointer(unsigned index)
{
    Descriptor& state = m_descriptors[index];
    const Clock::time_point now = Clock::now();
    if (m_pointerLog.size() < POINTER_LOG_SIZE) {
        m_pointerLog.push_back(
            {index, m_registers.read(EMU_BAR0, status(index)), m_registers.read(EMU_BAR0, status(index) + 8),
             static_cast<uint64_t>(
                 std::chrono::duration_cast<std::chrono::microseconds>(now - state.updated).count())});
    }
    state.updated = now;
}

void EmuCard::waitIrq(unsigned irq)
{
    std::unique_lock<std::mutex> lock(m_irqMutex);
    Interrupt& state = m_irqs[irq];
    for (;;) {
        if (state.pending != 0) {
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
        m_irqWake.wait(lock);
    }
}

void EmuCard::cancelIrq(unsigned irq)
{
    std::lock_guard<std::mutex> lock(m_irqMutex);
    m_irqs[irq].cancelled = true;
    m_irqWake.notify_all();
}

void EmuCard::clearIrq(unsigned irq)
{
    std::lock_guard<std::mutex> lock(m_irqMutex);
    m_irqs[irq].pending = 0;
}

void EmuCard::maskIrq(unsigned irq)
{
    std::lock_guard<std::mutex> lock(m_irqMutex);
    m_irqs[irq].masked = true;
}

void EmuCard::unmaskIrq(unsigned irq)
{
    std::lock_guard<std::mutex> lock(m_irqMutex);
    m_irqs[irq].masked = false;
    m_irqs[irq].cancelled = false;
}

void EmuCard::raiseIrq(unsigned irq)
{
    if ((m_registers.read(EMU_BAR1, INT_TAB_ENABLE) & (uint64_t{1} << irq)) == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_irqMutex);
    Interrupt& state = m_irqs[irq];
    if (state.masked) {
        return;
    }
    ++state.pending;
    m_irqWake.notify_all();
}

uint64_t EmuCard::peek(unsigned bar, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registers.read(bar, offset);
}

void EmuCard::poke(unsigned bar, uint64_t offset, uint64_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registers.write(bar, offset, value);
    m_wake.notify_all();
}

std::vector<EmuRegisterWrite> EmuCard::writes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<EmuRegisterWrite> result;
    const size_t first = m_writeCount > WRITE_LOG_SIZE ? m_writeCount - WRITE_LOG_SIZE : 0;
    for (size_t i = first; i < m_writeCount; ++i) {
        result.push_back(m_writeLog[i % WRITE_LOG_SIZE]);
    }
    return result;
}

size_t EmuCard::storeIndex(unsigned bar, uint64_t offset)
{
    size_t words = 0;
    for (unsigned before = 0; before < bar; ++before) {
        words += EMU_BAR_SIZE[before] / 8;
    }
    return words + offset / 8;
}

uint64_t EmuCard::storesTo(unsigned bar, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return bar < EMU_NUM_BARS && offset < EMU_BAR_SIZE[bar] ? m_storeCounts[storeIndex(bar, offset)] : 0;
}

uint64_t EmuCard::softwarePointerStores()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t total = 0;
    for (unsigned index = 0; index < DESCRIPTORS; ++index) {
        total += m_storeCounts[storeIndex(EMU_BAR0, descriptor(index, SW_POINTER))];
    }
    return total;
}

uint64_t EmuCard::stores()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stores;
}

std::vector<EmuPointerState> EmuCard::pointerStates()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pointerLog;
}

void EmuCard::clearWrites()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeCount = 0;
    std::fill(m_storeCounts.begin(), m_storeCounts.end(), 0);
    m_stores = 0;
    m_pointerLog.clear();
}

uint64_t EmuCard::dmaFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dmaFaults;
}

}  // namespace emu
