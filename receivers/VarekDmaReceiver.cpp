#include "receivers/VarekDmaReceiver.h"

#include "ring/ContiguousSegment.h"
#include "card/TavlorCard.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace varek {

namespace {

constexpr auto PACE = std::chrono::microseconds(1000);
constexpr auto SETTLE = std::chrono::microseconds(1000);
// Bytes between the descriptors' register blocks and between their status blocks in BAR0.
constexpr std::size_t DESCRIPTOR_STRIDE = 0x20;
constexpr std::size_t STATUS_BASE = 0x200;
constexpr std::size_t STATUS_STRIDE = 0x10;
// SW_POINTER is the fourth 64-bit word of a descriptor's block; the status flags follow FW_POINTER.
constexpr std::size_t SW_POINTER_WORD = 3;
constexpr std::size_t STATUS_FLAGS_WORD = 1;
// Out-of-range firmware pointers read in a row before the card counts as broken; a broken card is
// read once per pause, as an idle one is.
constexpr int FW_REREADS = 64;

// Card registers are shared with the card's own engine: every access goes to the window, and the
// firmware pointer is read with acquire order so the data it covers is seen in full.
std::uint64_t loadRegister(const volatile std::uint64_t* reg)
{
    return __atomic_load_n(reg, __ATOMIC_ACQUIRE);
}

void storeRegister(volatile std::uint64_t* reg, std::uint64_t value)
{
    __atomic_store_n(reg, value, __ATOMIC_RELEASE);
}

unsigned lockBitsFor(int dmaIndex)
{
    unsigned bits = 1u << (16 + dmaIndex);
    if (dmaIndex == 0) {
        bits |= 1u << 0;
    }
    if (dmaIndex == 1) {
        bits |= 1u << 1;
    }
    return bits;
}

std::string hex(std::uint64_t value)
{
    char text[19];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

VarekDmaReceiver::VarekDmaReceiver(int deviceNumber, unsigned long bufferSize, std::ostream& log, int dmaIndex,
                                   bool resetOnStart)
    : VarekReceiver(bufferSize, deviceNumber, log)
    , m_deviceNumber(deviceNumber)
    , m_resetOnStart(resetOnStart)
    , m_dmaIndex(dmaIndex)
{
    m_name = "VarekDmaReceiver" + std::to_string(deviceNumber);
    const ContiguousSegment* segment = contiguousSegment();
    if (segment == nullptr) {
        addToErrorString("cmem_rcc memory required for PCIe DMA!");
        m_running = false;
        return;
    }
    m_pointers = DmaPointers{segment->physicalStart(), segment->physicalEnd()};
    m_fullRingWatch = FullRingWatch(m_pointers);
    // The descriptor number places registers in the card's window: one outside 0..7 would not.
    if (dmaIndex < 0 || dmaIndex >= NUM_DMA_DESCRIPTORS) {
        addToErrorString("DMA descriptor number out of range (0.." + std::to_string(NUM_DMA_DESCRIPTORS - 1) +
                         "): " + std::to_string(dmaIndex));
        m_running = false;
        return;
    }
    m_card = std::make_unique<TavlorCard>();
    try {
        m_card->card_open(deviceNumber, lockBitsFor(dmaIndex), false);
    } catch (const TavlorException& e) {
        addToErrorString(std::string("Tavlor open: ") + e.what());
        m_card.reset();
        m_running = false;
    }
    if (m_running) {
        m_log << m_name << " @ Dev#" << m_deviceNumber << ":DMA#" << m_dmaIndex << std::endl;
    }
}

VarekDmaReceiver::~VarekDmaReceiver()
{
    // The thread uses the card: it must end before the card closes. After a completed stop()
    // nothing of the stop sequence is repeated.
    if (m_started && !m_stopped) {
        try {
            VarekDmaReceiver::stop();
        } catch (const TavlorException&) {
            releaseWaitingThread();
        }
    }
    VarekReceiver::stop();
    closeCard();
}

void VarekDmaReceiver::releaseWaitingThread()
{
    m_running = false;
    if (!m_card) {
        return;
    }
    try {
        MutexLock lock(m_cardMutex);
        m_card->irq_cancel(m_irqNumber);
    } catch (const TavlorException&) {
        // The stop sequence has failed already; the thread may still be woken by the card.
    }
}

void VarekDmaReceiver::closeCard()
{
    if (!m_card) {
        return;
    }
    try {
        m_card->card_close();
    } catch (const TavlorException&) {
        // Closing is best effort at teardown; the card object's own destructor tries once more.
    }
    m_card.reset();
}

void VarekDmaReceiver::start()
{
    m_started = true;
    if (bufferSize() != 0) {
        dmaStart(m_pointers.start, bufferSize(), m_dmaIndex, m_resetOnStart);
    }
    VarekReceiver::start();
}

void VarekDmaReceiver::stop()
{
    dmaStop(m_dmaIndex, false);
    if (m_card) {
        MutexLock lock(m_cardMutex);
        m_card->irq_disable(m_irqNumber);
        // Cleared before the cancel so that the woken thread ends at its next test of the flag.
        m_running = false;
        m_card->irq_cancel(m_irqNumber);
    }
    VarekReceiver::stop();
    m_stopped = true;
}

void VarekDmaReceiver::dmaStart(unsigned long physStart, unsigned long size, int dma, bool reset)
{
    if (!m_card || physStart == 0 || size == 0) {
        return;
    }
    dmaStop(dma, reset);
    auto* bar0 = static_cast<char*>(m_card->openBackDoor(0));
    {
        MutexLock lock(m_cardMutex);
        m_descriptorRegs = reinterpret_cast<volatile std::uint64_t*>(bar0 + DESCRIPTOR_STRIDE * dma);
        m_fwPointerReg = reinterpret_cast<volatile std::uint64_t*>(bar0 + STATUS_BASE + STATUS_STRIDE * dma);
        m_card->irq_enable(m_irqNumber);
        m_tlpMask = ~static_cast<std::uint64_t>(m_card->dma_max_tlp_bytes()) + 1;
        m_card->dma_to_host(dma, physStart, size, 1);
    }
    // Gives the card time to take the descriptor before its software pointer is read back.
    std::this_thread::sleep_for(SETTLE);
    MutexLock lock(m_cardMutex);
    m_swPointer = loadRegister(m_descriptorRegs + SW_POINTER_WORD);
    m_swPointerStored = DmaPointers::wholeTlps(m_swPointer, m_tlpMask);
    // Whatever was returned before belongs to no pointer the card was given.
    producer().takeReturned();
    m_lastFwPointer = physStart;
}

void VarekDmaReceiver::dmaStop(int dma, bool reset)
{
    if (!m_card) {
        return;
    }
    MutexLock lock(m_cardMutex);
    m_card->dma_stop(dma);
    if (reset) {
        m_card->dma_reset();
    }
    m_card->soft_reset();
}

void VarekDmaReceiver::setUseInterrupt(bool on)
{
    m_useInterrupt = on;
    if (!m_card) {
        return;
    }
    MutexLock lock(m_cardMutex);
    if (on) {
        m_card->irq_enable(m_irqNumber);
    } else {
        m_card->irq_disable(m_irqNumber);
        m_card->irq_cancel(m_irqNumber);
    }
}

bool VarekDmaReceiver::releaseToCard() const
{
    return producer().accepting();
}

void VarekDmaReceiver::run()
{
    ::pthread_setname_np(::pthread_self(), ("rx-dma" + std::to_string(id())).c_str());
    if (m_fwPointerReg == nullptr) {
        return;
    }
    while (m_running) {
        m_passes.fetch_add(1, std::memory_order_relaxed);
        handBackConsumed();
        std::uint64_t fw = 0;
        if (!readFwPointer(fw)) {
            return;
        }
        std::uint64_t n = m_pointers.newBytes(m_lastFwPointer, fw);
        if (n != 0) {
            m_fullRingWatch.moved();
        } else {
            const FullRing seen = m_fullRingWatch.look(lookAtCard(fw));
            if (seen == FullRing::Maybe) {
                // Not a moment to block on the interrupt: a full card raises none.
                std::this_thread::sleep_for(PACE);
                continue;
            }
            if (seen == FullRing::No) {
                // Space consumed from now on goes back only at the next pass, yet the card cannot
                // be stuck waiting for it: it stands where it stood when this pass handed back all
                // that was consumed, and had room then unless the ring held all but a TLP of data,
                // which the full rule has ended. The room it fills raises the interrupt that
                // brings the next pass.
                if (!waitForData()) {
                    return;
                }
                continue;
            }
            n = m_pointers.size();
        }
        if (producer().holdsData()) {
            // The consumer is still busy: let the card fill more before the next publish.
            std::this_thread::sleep_for(PACE);
        }
        m_lastFwPointer = fw;
        // The card has written these bytes already: they are published even into a full ring.
        producer().publishWritten(n);
    }
}

bool VarekDmaReceiver::readFwPointer(std::uint64_t& fw)
{
    // A pointer outside the ring is never used. A card that keeps answering one must neither keep
    // this thread spinning nor hold the consumer off the card, nor keep stop() waiting.
    while (m_running) {
        {
            MutexLock lock(m_cardMutex);
            const int reads = m_badPointerReported ? 1 : FW_REREADS;
            for (int i = 0; i < reads; ++i) {
                fw = loadRegister(m_fwPointerReg);
                if (m_pointers.contains(fw)) {
                    return true;
                }
            }
        }
        if (!m_badPointerReported) {
            m_log << "### " << m_name << ": card's FW_POINTER " << hex(fw) << " lies outside the ring "
                  << hex(m_pointers.start) << ".." << hex(m_pointers.end) << "; waiting for a valid one" << std::endl;
            m_badPointerReported = true;
        }
        std::this_thread::sleep_for(PACE);
    }
    return false;
}

CardLook VarekDmaReceiver::lookAtCard(std::uint64_t fw)
{
    CardLook look;
    look.fw = fw;
    look.handedBackAll = releaseToCard() && !producer().holdsData();
    if (!look.handedBackAll) {
        return look;
    }
    MutexLock lock(m_cardMutex);
    look.flags = loadRegister(m_fwPointerReg + STATUS_FLAGS_WORD);
    look.sw = loadRegister(m_descriptorRegs + SW_POINTER_WORD);
    look.fwAgain = loadRegister(m_fwPointerReg);
    return look;
}

bool VarekDmaReceiver::waitForData()
{
    if (!m_useInterrupt) {
        std::this_thread::sleep_for(PACE);
        return true;
    }
    try {
        m_card->irq_wait(m_irqNumber);
    } catch (const TavlorException& e) {
        failStream(unavailable(e.what()));
        return false;
    }
    return true;
}

void VarekDmaReceiver::handBackConsumed()
{
    // Counted by the stream only once the ring has taken the bytes back, so the card is never
    // given space that the ring still holds as data.
    const std::uint64_t n = producer().takeReturned();
    if (n == 0 || !releaseToCard()) {
        return;
    }
    m_swPointer = m_pointers.advance(m_swPointer, n);
    const std::uint64_t wholeTlps = DmaPointers::wholeTlps(m_swPointer, m_tlpMask);
    if (wholeTlps == m_swPointerStored) {
        return;
    }
    MutexLock lock(m_cardMutex);
    storeRegister(m_descriptorRegs + SW_POINTER_WORD, wholeTlps);
    m_swPointerStored = wholeTlps;
}

}  // namespace varek
