#include "emu/EmuCard.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>

#include "emu/EmuCmem.h"
#include "emu/EmuDmaLayout.h"

namespace varek::emu {

namespace {

// Largest piece the engine writes before it publishes the firmware pointer.
constexpr uint64_t MAX_CHUNK = uint64_t{1} << 20;
// A TLP size of 0 words stands for the largest one the field can hold.
constexpr uint64_t EMPTY_FIELD_TLP = (NUM_WORDS_MASK + 1) * 4;
constexpr auto IDLE_WAIT = std::chrono::milliseconds(100);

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

}  // namespace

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
    const uint64_t at_end = wrap && fw == end ? static_cast<uint64_t>(EVEN_DMA) : 0;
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
    if (publish(index, next, toggle, done, lock) && !from_host && m_config.dmaIrq < EmuInterrupts::COUNT) {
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
    m_log.recordPointer(
        {index, m_registers.read(EMU_BAR0, status(index)), m_registers.read(EMU_BAR0, status(index) + 8),
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - state.updated).count())});
    state.updated = now;
}

}  // namespace varek::emu
