#pragma once

#include "receivers/DmaPointers.h"
#include "receivers/VarekReceiver.h"
#include "net/ThreadAnnotations.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>

class TavlorCard;

namespace varek {

// Data source for one PCIe DMA stream: the card writes straight into the contiguous ring and the
// receiver thread only turns the card's firmware pointer into published bytes. A consumer's release
// only moves its reader; the receiver thread takes the space the stream got back and hands it to
// the card, in whole TLPs, once per pass (a store to the card is costly, a pass is not). With
// several consumers, only what the slowest is done with goes back.
// Main thread: construct, hasError(), start(), setUseInterrupt(), stop(), delete. run() is the
// receiver thread; the consumers' threads touch only their readers of the stream.
class VarekDmaReceiver : public VarekReceiver {
public:
    VarekDmaReceiver(int deviceNumber, unsigned long bufferSize, std::ostream& log, int dmaIndex, bool resetOnStart);
    ~VarekDmaReceiver() override;

    void start() override;
    void stop() override;
    void run() override;
    void setUseInterrupt(bool on) override;

    void dmaStart(unsigned long physStart, unsigned long size, int dma, bool reset);
    void dmaStop(int dma, bool reset);

    static constexpr int IRQ_NUMBER = 2;

private:
    // The unit tests' window on the pass count.
    friend class VarekDmaReceiverPeer;

    // While set, consumed space goes back to the card: until the ring first became full or the
    // byte limit was reached (the ring then no longer accepts data).
    bool releaseToCard() const;
    // Reads FW_POINTER until it lies within the ring; false when stopped meanwhile.
    bool readFwPointer(std::uint64_t& fw);
    // The card's registers as FullRingWatch wants them, for a firmware pointer fw with no new bytes.
    CardLook lookAtCard(std::uint64_t fw);
    // Waits for new data when the card has written nothing; false when the thread must end.
    bool waitForData();
    // Gives the card the space consumed since the last call, in whole TLPs, at the start of every
    // pass; the register is stored only when the whole-TLP pointer moves.
    void handBackConsumed();
    // Teardown after a failed stop sequence: ends the run flag and cancels the interrupt wait.
    void releaseWaitingThread();
    void closeCard();

    std::unique_ptr<TavlorCard> m_card;
    const int m_deviceNumber;
    const bool m_resetOnStart;
    std::atomic<bool> m_useInterrupt{false};
    const int m_irqNumber = IRQ_NUMBER;
    const int m_dmaIndex;
    // The ring's physical range; both card pointers lie from its start to its end.
    DmaPointers m_pointers;
    FullRingWatch m_fullRingWatch{DmaPointers{}};
    // Passes of the receiver thread so far, each of which hands consumed space back at most once;
    // written by the receiver thread only, read by the tests.
    std::atomic<std::uint64_t> m_passes{0};
    std::uint64_t m_lastFwPointer = 0;
    bool m_badPointerReported = false;
    // Receiver thread only, once the threads run (dmaStart sets them before): the software pointer
    // with every consumed byte, and what the card was last given of it.
    std::uint64_t m_swPointer = 0;
    std::uint64_t m_swPointerStored = 0;
    std::uint64_t m_tlpMask = 0;
    // Main thread only: started, and the stop sequence completed (destruction then only closes the card).
    bool m_started = false;
    bool m_stopped = false;

    // Guards every access to the card: its registers (the descriptor's FW_POINTER, status word
    // and SW_POINTER, read and written here directly, and the read-modify-writes the card class
    // does) and its requests, except the interrupt wait, which blocks and runs without it.
    Mutex m_cardMutex;
    // The descriptor's block in BAR0, and its status block: FW_POINTER, then the flags.
    volatile std::uint64_t* m_descriptorRegs VAREK_PT_GUARDED_BY(m_cardMutex) = nullptr;
    volatile std::uint64_t* m_fwPointerReg VAREK_PT_GUARDED_BY(m_cardMutex) = nullptr;
};

}  // namespace varek
