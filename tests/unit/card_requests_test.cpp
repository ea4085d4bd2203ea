// Every driver request the card class issues, refused at its first, second and third call, after a
// timeout and at random, while the class goes through a user's whole session three times over:
// enumerate, open, set up DMA, drive the interrupts, query the locks, talk I2C, close. Whatever is
// refused, the call throws a TavlorException that names the request, nothing hangs, closing hands
// back everything the drivers gave, and the class works again in the next session.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"
#include "emu/EmuI2c.h"
#include "card/TavlorCard.h"

namespace {

using varek::emu::EmuControl;
using varek::emu::EmuRequest;

constexpr unsigned DMA0_LOCK = 0x00010001;
// An area no emulated memory backs; the engine is paced so slowly that it never writes there.
constexpr unsigned long AREA = 0x40000000;
constexpr unsigned IRQ = 2;

struct Request {
    EmuRequest request;
    // What the exception's text says when this request is refused.
    const char* named;
};

const std::vector<Request> REQUESTS = {
    {EmuRequest::OpenCard, "Failed to open /dev/"},
    {EmuRequest::GetCards, "ioctl(GETCARDS)"},
    {EmuRequest::SetCard, "ioctl(SETCARD)"},
    {EmuRequest::GetTlp, "ioctl(GET_TLP)"},
    {EmuRequest::WaitIrq, "ioctl(WAIT_IRQ)"},
    {EmuRequest::CancelIrqWait, "ioctl(CANCEL_IRQ_WAIT)"},
    {EmuRequest::ClearIrq, "ioctl(CLEAR_IRQ)"},
    {EmuRequest::ResetIrqCounters, "ioctl(RESET_IRQ_COUNTERS)"},
    {EmuRequest::MaskIrq, "ioctl(MASK_IRQ)"},
    {EmuRequest::UnmaskIrq, "ioctl(UNMASK_IRQ)"},
    {EmuRequest::GetLock, "ioctl(GETLOCK)"},
    {EmuRequest::ReleaseLock, "ioctl(RELEASELOCK)"},
    {EmuRequest::MmapBar, "Error from mmap for pci_addr = "},
};

enum class Mode { Nth, Timeout, Random };

struct Call {
    const char* name;
    Mode mode;
    unsigned n;
};

const std::vector<Call> CALLS = {
    {"1st", Mode::Nth, 1},
    {"2nd", Mode::Nth, 2},
    {"3rd", Mode::Nth, 3},
    {"1st after a timeout", Mode::Timeout, 1},
    {"30% at random", Mode::Random, 30},
};

void inject(const Request& request, const Call& call)
{
    switch (call.mode) {
    case Mode::Nth:
        EmuControl::failRequestForTest(request.request, call.n);
        break;
    case Mode::Timeout:
        EmuControl::timeOutRequestForTest(request.request, call.n);
        break;
    case Mode::Random:
        EmuControl::failRandomlyForTest(request.request, call.n);
        break;
    }
}

// One session of a user of the class; every driver request is issued at least once in it.
void session(TavlorCard& card)
{
    TavlorCard::device_list();
    card.card_open(0, DMA0_LOCK, false);
    card.dma_to_host(0, AREA, 4096, 1);
    card.irq_enable(ALL_IRQS);
    EmuControl::raiseInterruptForTest(0, IRQ);
    card.irq_wait(IRQ);
    card.irq_clear(ALL_IRQS);
    card.irq_reset_counters(ALL_IRQS);
    card.irq_cancel(IRQ);
    card.irq_disable(ALL_IRQS);
    card.dma_stop(0);
    card.get_lock_mask(0);
    unsigned char byte = 0;
    card.i2c_read("LTC2991-1", 0, &byte, 1);
    card.i2c_write("LTC2991-1", 5, uint8_t{0x12});
    card.card_close();
}

class CardRequestsTest : public ::testing::Test {
protected:
    void TearDown() override { EmuControl::resetForTest(); }

    // A fresh card and driver, with timeouts short enough for a table of them.
    static void freshCard()
    {
        varek::emu::EmuI2c::resetForTest();
        EmuControl::resetForTest();
        varek::emu::EmuConfig config = EmuControl::configForTest();
        config.dmaRate = 1;
        config.timeoutMilliseconds = 20;
        config.seed = 0x5eed;
        EmuControl::configureForTest(config);
    }
};

TEST_F(CardRequestsTest, EveryRequestRefusedAtAnyCallIsNamedAndLeavesNothingBehind)
{
    for (const Request& request : REQUESTS) {
        for (const Call& call : CALLS) {
            const std::string label =
                std::string(EmuControl::requestName(request.request)) + " refused at its " + call.name + " call";
            freshCard();
            SCOPED_TRACE(label + ", " + EmuControl::describeForTest());
            inject(request, call);
            std::vector<std::string> refusals;
            for (int round = 0; round < 3; ++round) {
                TavlorCard card;
                try {
                    session(card);
                } catch (const TavlorException& e) {
                    refusals.emplace_back(e.what());
                    try {
                        card.card_close();
                    } catch (const TavlorException& closing) {
                        refusals.emplace_back(closing.what());
                    }
                }
                EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{})
                    << "round " << round << ": the drivers still hold something";
            }
            // Each request is issued at least once per session, so a refusal at its third call
            // comes in the third session at the latest; a random one may strike any number of times.
            if (call.mode != Mode::Random) {
                EXPECT_EQ(refusals.size(), 1u) << "a request refused once must fail exactly one call";
            }
            for (const std::string& text : refusals) {
                EXPECT_NE(text.find(request.named), std::string::npos) << "\"" << text << "\" does not name it";
            }

            EmuControl::failRandomlyForTest(request.request, 0);
            TavlorCard card;
            EXPECT_NO_THROW(session(card)) << "the class does not work again once the driver answers";
            EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});
        }
    }
}

}  // namespace
