/*
 * Programs the card's DMA descriptors through BAR0 registers, and switches its interrupts through
 * the BAR1 enable table together with driver requests. A transfer is set up by stopping the
 * descriptor, writing its address range, control word and software pointer, and setting its enable
 * bit last, because the card may use those values from then on. The caller then waits for the card
 * to drop that bit, or follows the firmware and software pointers around a circular buffer. Shared
 * register words are updated by separate reads and writes, which are not atomic.
 */
#include <sys/time.h>

#include <string>

#include "card/DriverInterface.h"
#include "card/TavlorCard.h"

namespace {

using namespace varek::card_driver;

// BAR0: descriptor n at 0x20 * n, its status at 0x200 + 0x10 * n.
constexpr uint64_t DESCRIPTOR_STRIDE = 0x20;
constexpr uint64_t START_ADDRESS = 0x00;
constexpr uint64_t END_ADDRESS = 0x08;
constexpr uint64_t CONTROL = 0x10;
constexpr uint64_t SW_POINTER = 0x18;
constexpr uint64_t STATUS_BASE = 0x200;
constexpr uint64_t STATUS_STRIDE = 0x10;
constexpr uint64_t FW_POINTER = 0x00;
constexpr uint64_t STATUS_FLAGS = 0x08;
constexpr uint64_t DMA_DESC_ENABLE = 0x400;
constexpr uint64_t DMA_RESET = 0x420;
constexpr uint64_t SOFT_RESET = 0x430;
constexpr uint64_t REGISTER_RESET = 0x440;
// BAR1.
constexpr uint64_t INT_TAB_ENABLE = 0x100;

// Layout of the control word: bits 0 to 10 hold the packet length in 4-byte words, bit 11 the
// direction and bit 12 the wrap-around mode.
constexpr uint64_t NUM_WORDS_MASK = 0x7FF;
constexpr uint64_t FROMHOST = 1ull << 11;
constexpr uint64_t WRAP_AROUND = 1ull << 12;
constexpr uint64_t EVEN_DMA = 1ull << 1;
constexpr uint64_t EVEN_PC = 1ull << 2;

constexpr unsigned long FROM_HOST_DEFAULT_TLP = 32;
constexpr unsigned long FROM_HOST_SIZE_UNIT = 32;

constexpr int REGISTER_STEP_NONE = 0;
constexpr int REGISTER_STEP_SET = 1;
constexpr int REGISTER_STEP_CLEAR = -1;

// The control word of descriptor 3 is at 0x60 + 0x10 = 0x70; its status flags, from status(), are
// at 0x200 + 0x30 + 0x08 = 0x238.
uint64_t descriptor(unsigned dma, uint64_t reg)
{
    return DESCRIPTOR_STRIDE * dma + reg;
}

uint64_t status(unsigned dma, uint64_t reg)
{
    return STATUS_BASE + STATUS_STRIDE * dma + reg;
}

// Counts the process's user CPU time, not wall time, and fires once because the interval stays
// zero. Zero seconds disarms it. A process has a single timer of this kind, so arming it replaces
// a countdown already running.
void arm_virtual_timer(long seconds)
{
    itimerval timer{};
    timer.it_value.tv_sec = seconds;
    setitimer(ITIMER_VIRTUAL, &timer, nullptr);
}

}  // namespace

void TavlorCard::check_dma(unsigned dma, const char* operation) const
{
    require_open(operation);
    if (dma >= NUM_DMA_DESCRIPTORS) {
        throw TavlorException(CARD_ERR_PARAM,
                              std::string(operation) + "(): descriptor " + std::to_string(dma) + " out of range [0,7]");
    }
}

// Replaces only the bits in mask, so length, direction and wrap-around can be set one after
// another. Bits of value outside mask are dropped: word 0x1840 with mask 0x7FF and value 0x20
// becomes 0x1820.
void TavlorCard::set_control_bits(unsigned dma, uint64_t mask, uint64_t value)
{
    const uint64_t word = bar0(descriptor(dma, CONTROL));
    reg_write64(bar0_ptr(), descriptor(dma, CONTROL), (word & ~mask) | (value & mask));
}

void TavlorCard::dma_stop(unsigned dma)
{
    check_dma(dma, "dma_stop");
    const uint32_t enable = reg_read32(bar0_ptr(), DMA_DESC_ENABLE);
    reg_write32(bar0_ptr(), DMA_DESC_ENABLE, enable & ~(1u << dma));
}

bool TavlorCard::dma_enabled(unsigned dma)
{
    check_dma(dma, "dma_enabled");
    return (reg_read32(bar0_ptr(), DMA_DESC_ENABLE) & (1u << dma)) != 0;
}

void TavlorCard::dma_to_host(unsigned dma, unsigned long dst, unsigned long size, unsigned flags)
{
    require_open("dma_to_host");
    // Stopping comes first so that the card does not run on a half-written descriptor. It also
    // checks the number, and it precedes the argument checks, so a rejected size still leaves the
    // descriptor disabled.
    dma_stop(dma);
    if (dst == 0 || size == 0) {
        throw TavlorException(CARD_ERR_PARAM, "dma_to_host(): dst or size is zero");
    }
    if (size % static_cast<unsigned long>(m_maxTlpBytes) != 0) {
        throw TavlorException(CARD_ERR_PARAM, "dma_to_host(): size is not a multiple of TLP");
    }
    reg_write64(bar0_ptr(), descriptor(dma, START_ADDRESS), dst);
    reg_write64(bar0_ptr(), descriptor(dma, END_ADDRESS), dst + size);
    set_control_bits(dma, NUM_WORDS_MASK, static_cast<uint64_t>(m_maxTlpBytes / 4));
    set_control_bits(dma, FROMHOST, 0);
    set_control_bits(dma, WRAP_AROUND, (flags & 1u) != 0 ? WRAP_AROUND : 0);
    reg_write64(bar0_ptr(), descriptor(dma, SW_POINTER), dst);

    // Equal address-cycle flags would make the card take the empty area for a
    // full one; stepping the pointer back and forth flips the software flag.
    const uint64_t flags_word = bar0(status(dma, STATUS_FLAGS));
    if (((flags_word & EVEN_PC) != 0) == ((flags_word & EVEN_DMA) != 0)) {
        reg_write64(bar0_ptr(), descriptor(dma, SW_POINTER), bar0(descriptor(dma, SW_POINTER)) - 1);
        reg_write64(bar0_ptr(), descriptor(dma, SW_POINTER), bar0(descriptor(dma, SW_POINTER)) + 1);
    }
    const uint32_t enable = reg_read32(bar0_ptr(), DMA_DESC_ENABLE);
    reg_write32(bar0_ptr(), DMA_DESC_ENABLE, enable | (1u << dma));
}

void TavlorCard::dma_from_host(unsigned dma, unsigned long src, unsigned long size, unsigned flags)
{
    require_open("dma_from_host");
    dma_stop(dma);
    if (src == 0 || size == 0) {
        throw TavlorException(CARD_ERR_PARAM, "dma_from_host(): src or size is zero");
    }
    if (size % FROM_HOST_SIZE_UNIT != 0) {
        throw TavlorException(CARD_ERR_PARAM, "dma_from_host(): size is not a multiple of 32 bytes");
    }
    // The upper half of flags carries the packet size in bytes, bit 0 the wrap-around mode. With a
    // limit of 256, flags 0x00400001 gives 64 bytes, stored as 16 words, with wrap-around;
    // 0x02000000 asks for 512 and is cut to 256; an upper half of zero selects 32.
    unsigned long tlp = flags >> 16;
    if (tlp == 0) {
        tlp = FROM_HOST_DEFAULT_TLP;
    } else if (tlp > static_cast<unsigned long>(m_maxTlpBytes)) {
        tlp = static_cast<unsigned long>(m_maxTlpBytes);
    }
    set_control_bits(dma, NUM_WORDS_MASK, tlp / 4);
    reg_write64(bar0_ptr(), descriptor(dma, START_ADDRESS), src);
    reg_write64(bar0_ptr(), descriptor(dma, END_ADDRESS), src + size);
    set_control_bits(dma, FROMHOST, FROMHOST);
    set_control_bits(dma, WRAP_AROUND, (flags & 1u) != 0 ? WRAP_AROUND : 0);
    reg_write64(bar0_ptr(), descriptor(dma, SW_POINTER), src);
    const uint32_t enable = reg_read32(bar0_ptr(), DMA_DESC_ENABLE);
    reg_write32(bar0_ptr(), DMA_DESC_ENABLE, enable | (1u << dma));
}

// Returns once the enable bit reads zero, at once if the descriptor is already stopped. The loop
// spins without sleeping, so it uses up the processor time that the one-second timer counts.
void TavlorCard::dma_wait(unsigned dma)
{
    check_dma(dma, "dma_wait");
    watchdog_clear();
    arm_virtual_timer(1);
    while ((reg_read32(bar0_ptr(), DMA_DESC_ENABLE) & (1u << dma)) != 0) {
        if (watchdog_expired()) {
            throw TavlorException(CARD_ERR_DMA_TIMEOUT, "Timeout wait-for-DMA");
        }
    }
    arm_virtual_timer(0);
}

unsigned long TavlorCard::dma_get_fw_ptr(unsigned dma)
{
    check_dma(dma, "dma_get_fw_ptr");
    return bar0(status(dma, FW_POINTER));
}

unsigned long TavlorCard::dma_get_ptr(unsigned dma)
{
    check_dma(dma, "dma_get_ptr");
    return bar0(descriptor(dma, SW_POINTER));
}

void TavlorCard::dma_set_ptr(unsigned dma, unsigned long ptr)
{
    check_dma(dma, "dma_set_ptr");
    reg_write64(bar0_ptr(), descriptor(dma, SW_POINTER), ptr);
}

// Moves the software pointer forward and wraps it at most once, so bytes must not exceed size.
// With dst 0x1000, size 0x400 and pointer 0x1300, advancing by 0x200 gives 0x1500, which wraps to
// 0x1100; landing exactly on the end, 0x1400, wraps to 0x1000.
void TavlorCard::dma_advance_ptr(unsigned dma, unsigned long dst, unsigned long size, unsigned long bytes)
{
    check_dma(dma, "dma_advance_ptr");
    unsigned long pointer = bar0(descriptor(dma, SW_POINTER)) + bytes;
    if (pointer >= dst + size) {
        pointer -= size;
    }
    reg_write64(bar0_ptr(), descriptor(dma, SW_POINTER), pointer);
}

bool TavlorCard::dma_cmp_even_bits(unsigned dma)
{
    check_dma(dma, "dma_cmp_even_bits");
    const uint64_t flags_word = bar0(status(dma, STATUS_FLAGS));
    return ((flags_word & EVEN_PC) != 0) == ((flags_word & EVEN_DMA) != 0);
}

void TavlorCard::dma_reset()
{
    check_dma(0, "dma_reset");
    reg_write32(bar0_ptr(), DMA_RESET, 1);
}

void TavlorCard::soft_reset()
{
    check_dma(0, "soft_reset");
    reg_write32(bar0_ptr(), SOFT_RESET, 1);
}

void TavlorCard::registers_reset()
{
    check_dma(0, "registers_reset");
    reg_write32(bar0_ptr(), REGISTER_RESET, 1);
}

// Issues one driver request per interrupt, for a single number or, with ALL_IRQS, for 0 up to
// NUM_IRQS - 1 in turn. ALL_IRQS is tested first because it is exempt from the range check. If a
// register step is asked for, the table bit changes before the driver request.
void TavlorCard::irq_request(const char* operation, unsigned irq, unsigned long request, const char* name,
                             int register_step)
{
    require_open(operation);
    const bool all = irq == ALL_IRQS;
    if (!all && irq >= NUM_IRQS) {
        throw TavlorException(CARD_ERR_PARAM, "Interrupt " + std::to_string(irq) + " out of range [0,7]");
    }
    const unsigned first = all ? 0 : irq;
    const unsigned last = all ? NUM_IRQS - 1 : irq;
    for (unsigned i = first; i <= last; ++i) {
        if (register_step != REGISTER_STEP_NONE) {
            const uint32_t enable = reg_read32(bar1_ptr(), INT_TAB_ENABLE);
            const uint32_t changed = register_step == REGISTER_STEP_SET ? (enable | (1u << i)) : (enable & ~(1u << i));
            reg_write32(bar1_ptr(), INT_TAB_ENABLE, changed);
        }
        uint32_t number = i;
        issue(request, &number, name);
    }
}

void TavlorCard::irq_enable(unsigned irq)
{
    irq_request("irq_enable", irq, UNMASK_IRQ, "UNMASK_IRQ", REGISTER_STEP_SET);
}

void TavlorCard::irq_disable(unsigned irq)
{
    irq_request("irq_disable", irq, MASK_IRQ, "MASK_IRQ", REGISTER_STEP_CLEAR);
}

void TavlorCard::irq_cancel(unsigned irq)
{
    irq_request("irq_cancel", irq, CANCEL_IRQ_WAIT, "CANCEL_IRQ_WAIT", REGISTER_STEP_NONE);
}

void TavlorCard::irq_clear(unsigned irq)
{
    irq_request("irq_clear", irq, CLEAR_IRQ, "CLEAR_IRQ", REGISTER_STEP_NONE);
}

void TavlorCard::irq_reset_counters(unsigned irq)
{
    irq_request("irq_reset_counters", irq, RESET_IRQ_COUNTERS, "RESET_IRQ_COUNTERS", REGISTER_STEP_NONE);
}

// Unlike the other interrupt calls, this one waits on a single number; ALL_IRQS gets no special
// treatment.
void TavlorCard::irq_wait(unsigned irq)
{
    require_open("irq_wait");
    if (irq >= NUM_IRQS) {
        throw TavlorException(CARD_ERR_PARAM, "Interrupt " + std::to_string(irq) + " out of range [0,7]");
    }
    uint32_t number = irq;
    issue(WAIT_IRQ, &number, "WAIT_IRQ");
}
