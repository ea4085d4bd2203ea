#pragma once

#include "VarekReceiver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>

class TavlorCard;

namespace varek {

// Data source for one PCIe DMA stream: the card writes straight into the contiguous ring and the
// receiver thread only turns the card's firmware pointer into the write offset; the consumer's
// updateBytesConsumed() hands consumed space back to the card in whole TLPs.
// Main thread: construct, hasError(), start(), setUseInterrupt(), stop(), delete. run() is the
// receiver thread; updateBytesConsumed() the consumer thread. Every card register access of a
// receiver happens under mutex_, except the interrupt wait, which blocks and so runs without it.
class VarekDmaReceiver : public VarekReceiver {
public:
    VarekDmaReceiver(int deviceNumber, unsigned long bufferSize, std::ostream& log, int dmaIndex,
                     bool resetOnStart);
    ~VarekDmaReceiver() override;

    void start() override;
    void stop() override;
    void run() override;
    void updateBytesConsumed(unsigned long n) override;
    void setUseInterrupt(bool on) override;

    void dmaStart(unsigned long physStart, unsigned long size, int dma, bool reset);
    void dmaStop(int dma, bool reset);

    static constexpr int IRQ_NUMBER = 2;

protected:
    // Protected so that a subclass can stand in for the card's registers and physical range.
    std::atomic<bool> releaseToCard_{true};
    std::unique_ptr<TavlorCard> card_;
    int deviceNumber_;
    bool resetOnStart_;
    std::atomic<bool> useInterrupt_{false};
    int irqNumber_ = IRQ_NUMBER;
    int dmaIndex_;
    // Physical addresses in [physStart_, physEnd_]; ring offset = address - physStart_.
    std::uint64_t lastFwPointer_ = 0;
    std::uint64_t swPointer_ = 0;
    std::uint64_t tlpMask_ = 0;
    // Registers of the descriptor in the card's BAR0 window; SW_POINTER is descriptorRegs_[3].
    volatile std::uint64_t* descriptorRegs_ = nullptr;
    volatile std::uint64_t* fwPointerReg_ = nullptr;

private:
    // Bytes the card wrote between firmware pointers lastFw and fw, both in [physStart, physEnd];
    // a smaller fw means the card wrapped from physEnd to physStart.
    static std::uint64_t newBytes(std::uint64_t fw, std::uint64_t lastFw, std::uint64_t physStart,
                                  std::uint64_t physEnd);
    // The software pointer sw moved on by n consumed bytes, wrapped back into [physStart, physEnd).
    static std::uint64_t advancePointer(std::uint64_t sw, std::uint64_t n, std::uint64_t physStart,
                                        std::uint64_t physEnd);

    // Reads FW_POINTER under mutex_ until it lies within the buffer; false when stopped meanwhile.
    bool readFwPointer(std::uint64_t& fw);
    // Whether the card, seen at fw as at the last pass, has filled the whole ring meanwhile.
    bool cardFilledRingUnseen(std::uint64_t fw);
    // Waits for new data when the card has written nothing; false when the thread must end.
    bool waitForData();
    // Publishes n bytes that the card has written up to fw (steps after the pacing).
    void publish(std::uint64_t fw, std::uint64_t n);
    void closeCard();
};

} // namespace varek
