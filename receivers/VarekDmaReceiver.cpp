#include "VarekDmaReceiver.h"

#include "TavlorCard.h"

#include <chrono>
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
constexpr std::uint64_t EVEN_DMA = 1u << 1;
constexpr std::uint64_t EVEN_PC = 1u << 2;
// Out-of-range firmware pointers read in a row before the mutex is given up for a moment.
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

} // namespace

VarekDmaReceiver::VarekDmaReceiver(int deviceNumber, unsigned long bufferSize, std::ostream& log, int dmaIndex,
                                   bool resetOnStart)
    : VarekReceiver(bufferSize, deviceNumber, log), deviceNumber_(deviceNumber), resetOnStart_(resetOnStart),
      dmaIndex_(dmaIndex)
{
    name_ = "VarekDmaReceiver" + std::to_string(deviceNumber);
    if (physStart_ == 0) {
        addToErrorString("cmem_rcc memory required for PCIe DMA!");
        running_ = false;
        return;
    }
    // The descriptor number places registers in the card's window: one outside 0..7 would not.
    if (dmaIndex < 0 || dmaIndex >= NUM_DMA_DESCRIPTORS) {
        addToErrorString("DMA descriptor number out of range (0.." + std::to_string(NUM_DMA_DESCRIPTORS - 1) +
                         "): " + std::to_string(dmaIndex));
        running_ = false;
        return;
    }
    card_ = std::make_unique<TavlorCard>();
    try {
        card_->card_open(deviceNumber, lockBitsFor(dmaIndex), false);
    } catch (const TavlorException& e) {
        addToErrorString(std::string("Tavlor open: ") + e.what());
        card_.reset();
        running_ = false;
    }
    if (running_) {
        log_ << name_ << " @ Dev#" << deviceNumber_ << ":DMA#" << dmaIndex_ << std::endl;
    }
}

VarekDmaReceiver::~VarekDmaReceiver()
{
    // The thread runs this class's run() and uses the card: it must end before the card closes.
    try {
        VarekDmaReceiver::stop();
    } catch (const TavlorException&) {
        VarekReceiver::stop();
    }
    closeCard();
}

void VarekDmaReceiver::closeCard()
{
    if (!card_) {
        return;
    }
    try {
        card_->card_close();
    } catch (const TavlorException&) {
        // Closing is best effort at teardown; the card object's own destructor tries once more.
    }
    card_.reset();
}

void VarekDmaReceiver::start()
{
    if (buffer_ != nullptr) {
        dmaStart(physStart_, size_, dmaIndex_, resetOnStart_);
    }
    VarekReceiver::start();
}

void VarekDmaReceiver::stop()
{
    dmaStop(dmaIndex_, false);
    if (card_) {
        std::lock_guard<std::mutex> lock(mutex_);
        card_->irq_disable(irqNumber_);
        // Cleared before the cancel so that the woken thread ends at its next test of the flag.
        running_ = false;
        card_->irq_cancel(irqNumber_);
    }
    VarekReceiver::stop();
}

void VarekDmaReceiver::dmaStart(unsigned long physStart, unsigned long size, int dma, bool reset)
{
    if (!card_ || physStart == 0 || size == 0) {
        return;
    }
    dmaStop(dma, reset);
    auto* bar0 = static_cast<char*>(card_->openBackDoor(0));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        descriptorRegs_ = reinterpret_cast<volatile std::uint64_t*>(bar0 + DESCRIPTOR_STRIDE * dma);
        fwPointerReg_ = reinterpret_cast<volatile std::uint64_t*>(bar0 + STATUS_BASE + STATUS_STRIDE * dma);
        card_->irq_enable(irqNumber_);
        tlpMask_ = ~static_cast<std::uint64_t>(card_->dma_max_tlp_bytes()) + 1;
        card_->dma_to_host(dma, physStart, size, 1);
    }
    // Gives the card time to take the descriptor before its software pointer is read back.
    std::this_thread::sleep_for(SETTLE);
    std::lock_guard<std::mutex> lock(mutex_);
    swPointer_ = loadRegister(descriptorRegs_ + SW_POINTER_WORD);
    lastFwPointer_ = physStart;
}

void VarekDmaReceiver::dmaStop(int dma, bool reset)
{
    if (!card_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    card_->dma_stop(dma);
    if (reset) {
        card_->dma_reset();
    }
    card_->soft_reset();
}

void VarekDmaReceiver::setUseInterrupt(bool on)
{
    useInterrupt_ = on;
    if (!card_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (on) {
        card_->irq_enable(irqNumber_);
    } else {
        card_->irq_disable(irqNumber_);
        card_->irq_cancel(irqNumber_);
    }
}

std::uint64_t VarekDmaReceiver::newBytes(std::uint64_t fw, std::uint64_t lastFw, std::uint64_t physStart,
                                         std::uint64_t physEnd)
{
    if (fw >= lastFw) {
        return fw - lastFw;
    }
    return (physEnd - lastFw) + (fw - physStart);
}

std::uint64_t VarekDmaReceiver::advancePointer(std::uint64_t sw, std::uint64_t n, std::uint64_t physStart,
                                               std::uint64_t physEnd)
{
    sw += n;
    if (sw >= physEnd) {
        sw -= physEnd - physStart;
    }
    return sw;
}

void VarekDmaReceiver::run()
{
    if (fwPointerReg_ == nullptr) {
        return;
    }
    while (running_) {
        std::uint64_t fw = 0;
        if (!readFwPointer(fw)) {
            return;
        }
        std::uint64_t n = newBytes(fw, lastFwPointer_, physStart_, physEnd_);
        if (n == 0 && cardFilledRingUnseen(fw)) {
            n = size_;
        }
        if (n == 0) {
            if (!waitForData()) {
                return;
            }
            continue;
        }
        if (readOffset_ != writeOffset_) {
            // The consumer is still busy: let the card fill more before the next publish.
            std::this_thread::sleep_for(PACE);
        }
        publish(fw, n);
    }
}

bool VarekDmaReceiver::readFwPointer(std::uint64_t& fw)
{
    // A pointer outside the buffer is never used. A card that keeps answering garbage must not
    // hold the consumer off the mutex or keep stop() waiting, hence the pauses and the flag test.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int i = 0; i < FW_REREADS; ++i) {
                fw = loadRegister(fwPointerReg_);
                if (fw >= physStart_ && fw <= physEnd_) {
                    return true;
                }
            }
        }
        if (!running_) {
            return false;
        }
        std::this_thread::yield();
    }
}

bool VarekDmaReceiver::cardFilledRingUnseen(std::uint64_t fw)
{
    // An unchanged firmware pointer may also mean that the card went once round the whole ring
    // since the last look (a small ring, a fast card). The card's address-cycle flags tell: with
    // every published byte consumed and handed back, a card standing at the software pointer with
    // equal flags holds a full ring. Once nothing is handed back any more, a card standing at the
    // frozen pointer has simply used the space it was given.
    if (!releaseToCard_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (full_ || readOffset_ != writeOffset_) {
        return false;
    }
    const std::uint64_t flags = loadRegister(fwPointerReg_ + STATUS_FLAGS_WORD);
    const std::uint64_t sw = loadRegister(descriptorRegs_ + SW_POINTER_WORD);
    return sw == fw && ((flags & EVEN_DMA) != 0) == ((flags & EVEN_PC) != 0);
}

bool VarekDmaReceiver::waitForData()
{
    if (!useInterrupt_) {
        std::this_thread::sleep_for(PACE);
        return true;
    }
    try {
        card_->irq_wait(irqNumber_);
    } catch (const TavlorException& e) {
        failStream(e.what());
        return false;
    }
    return true;
}

void VarekDmaReceiver::publish(std::uint64_t fw, std::uint64_t n)
{
    lastFwPointer_ = fw;
    const std::uint64_t writeOffset = writeOffset_.load(std::memory_order_relaxed);
    if (writeOffset + n >= size_) {
        ++wrapCount_;
    }
    const std::uint64_t newOffset = (writeOffset + n) % size_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (almostFullCheck(newOffset) && fullOccurred_ && stopOnFull_) {
            releaseToCard_ = false;
        }
        // The card has written these bytes already: they are published even into a full buffer.
        writeOffset_ = newOffset;
    }
    const std::uint64_t limit = bytesToDaq_;
    if (limit != 0 && bytesReceived_ >= limit) {
        releaseToCard_ = false;
    }
    bytesReceived_ += n;
}

void VarekDmaReceiver::updateBytesConsumed(unsigned long n)
{
    VarekReceiver::updateBytesConsumed(n);
    if (n == 0 || !releaseToCard_ || descriptorRegs_ == nullptr) {
        return;
    }
    swPointer_ = advancePointer(swPointer_, n, physStart_, physEnd_);
    std::lock_guard<std::mutex> lock(mutex_);
    // Whole TLPs only: the remainder goes back with a later update.
    storeRegister(descriptorRegs_ + SW_POINTER_WORD, swPointer_ & tlpMask_);
}

} // namespace varek
