// The emulated card's DMA engine and interrupts, which the receiver tests
// trust: whatever its behaviour profile, it writes the counter pattern from
// the start address, wraps at the end, never passes the software pointer,
// shows its position in FW_POINTER, raises its interrupt only for written
// data, and lives only while the card is open. Each profile also does the
// awkward thing it promises, and a seed replays a random card exactly.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu/EmuConfig.h"
#include "emu/EmuControl.h"
#include "emu/EmuRegisters.h"
#include "card/TavlorCard.h"

namespace {

using varek::emu::EmuControl;
using varek::emu::EmuPointerState;
using varek::emu::EmuProfile;
using namespace std::chrono_literals;

constexpr unsigned long CMEM_RCC_GET = 0x80687801;
constexpr unsigned long CMEM_RCC_SETUADDR = 0x40687806;
constexpr unsigned long CMEM_RCC_FREE = 0x40047802;
constexpr uint64_t STATUS_FLAGS = 0x208;
constexpr uint64_t EVEN_DMA = 0x2;
constexpr uint64_t EVEN_PC = 0x4;
constexpr unsigned DMA_IRQ = 2;
constexpr uint64_t TLP = 256;
constexpr unsigned PAUSE_US = 1000;

// A contiguous segment taken from the emulated driver the way a program
// does it, released in reverse.
class Segment {
public:
    explicit Segment(uint64_t size)
        : m_size(size)
    {
        m_fd = open("/dev/cmem_rcc", O_RDWR);
        EXPECT_GE(m_fd, 0);
        std::memcpy(m_record + 24, &size, sizeof(size));
        std::strcpy(reinterpret_cast<char*>(m_record + 60), "engine test");
        EXPECT_EQ(ioctl(m_fd, CMEM_RCC_GET, m_record), 0);
        std::memcpy(&m_physical, m_record, sizeof(m_physical));
        void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, static_cast<off_t>(m_physical));
        EXPECT_NE(mapping, MAP_FAILED);
        m_data = static_cast<uint8_t*>(mapping);
        const uint64_t address = reinterpret_cast<uint64_t>(mapping);
        std::memcpy(m_record + 8, &address, sizeof(address));
        EXPECT_EQ(ioctl(m_fd, CMEM_RCC_SETUADDR, m_record), 0);
    }
    ~Segment()
    {
        munmap(m_data, m_size);
        ioctl(m_fd, CMEM_RCC_FREE, m_record + 48);
        close(m_fd);
    }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    uint64_t physical() const { return m_physical; }
    uint64_t end() const { return m_physical + m_size; }
    uint64_t word(uint64_t index) const
    {
        uint64_t value = 0;
        std::memcpy(&value, m_data + 8 * index, sizeof(value));
        return value;
    }

private:
    uint64_t m_size;
    int m_fd = -1;
    uint8_t m_record[104] = {};
    uint64_t m_physical = 0;
    uint8_t* m_data = nullptr;
};

template <typename Condition> bool wait_for(Condition condition, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// irq_wait on its own thread; one that never returns is released by an
// interrupt when the waiter goes, so a failing test does not hang.
class Waiter {
public:
    Waiter(TavlorCard& card, unsigned irq)
        : m_card(card)
        , m_irq(irq)
        , m_thread([this] {
            m_card.irq_wait(m_irq);
            m_returned = true;
        })
    {
    }
    ~Waiter()
    {
        while (!m_returned) {
            m_card.irq_enable(m_irq);
            EmuControl::raiseInterruptForTest(0, m_irq);
            std::this_thread::sleep_for(1ms);
        }
        m_thread.join();
        // A thread slow to note its return gets a second interrupt raised here; left pending, it
        // would end the next waiter's wait before any data.
        m_card.irq_clear(m_irq);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    bool returns()
    {
        return wait_for([&] { return m_returned.load(); });
    }
    // Still blocked after a while: an interrupt that should not come has not.
    bool stillBlocked()
    {
        std::this_thread::sleep_for(30ms);
        return !m_returned;
    }

private:
    TavlorCard& m_card;
    unsigned m_irq;
    std::atomic<bool> m_returned{false};
    std::thread m_thread;
};

class EngineFixture {
protected:
    void setUp() { EmuControl::resetForTest(); }

    void tearDown(bool failed)
    {
        card.card_close();
        EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{});
        if (failed) {
            std::cout << EmuControl::describeForTest() << std::endl;
        }
    }

    void open(EmuProfile profile, uint64_t bytes_per_start = 0)
    {
        varek::emu::EmuConfig config = EmuControl::configForTest();
        config.dmaBytes = bytes_per_start;
        config.profile = profile;
        config.pauseMicroseconds = PAUSE_US;
        EmuControl::configureForTest(config);
        card.card_open(0, 0x00010001, false);
    }

    uint64_t flags() { return EmuControl::peekForTest(0, varek::emu::EMU_BAR0, STATUS_FLAGS); }

    // The card has stopped when it has filled the area up to the software
    // pointer: FW_POINTER on it (the area's end standing for its start), and
    // the address-cycle flags leave it no room.
    bool card_caught_up(const Segment& segment, uint64_t pointer)
    {
        const uint64_t fw = card.dma_get_fw_ptr(0);
        const uint64_t position = fw == segment.end() ? segment.physical() : fw;
        const uint64_t sw = card.dma_get_ptr(0);
        const bool no_room = card.dma_cmp_even_bits(0) ? fw == sw : fw == sw + (segment.end() - segment.physical());
        return position == pointer && no_room;
    }

    TavlorCard card;
};

class EmuDmaEngineTest : public EngineFixture, public ::testing::Test {
protected:
    void SetUp() override { setUp(); }
    void TearDown() override { tearDown(HasFailure()); }
};

class EmuProfileTest : public EngineFixture, public ::testing::TestWithParam<EmuProfile> {
protected:
    void SetUp() override { setUp(); }
    void TearDown() override { tearDown(HasFailure()); }
};

TEST_P(EmuProfileTest, FillsTheRingAndStopsAtTheSoftwarePointer)
{
    constexpr uint64_t SIZE = 65536;
    Segment segment(SIZE);
    open(GetParam());
    const uint64_t start = segment.physical();
    card.dma_to_host(0, start, SIZE, 1);

    ASSERT_TRUE(wait_for([&] { return card_caught_up(segment, start); })) << "the card did not fill one lap";
    for (uint64_t i = 0; i < SIZE / 8; ++i) {
        ASSERT_EQ(segment.word(i), i) << "word " << i;
    }

    card.dma_set_ptr(0, start + 16384);
    ASSERT_TRUE(wait_for([&] { return card_caught_up(segment, start + 16384); }))
        << "the card did not take the space given";
    for (uint64_t i = 0; i < 2048; ++i) {
        ASSERT_EQ(segment.word(i), SIZE / 8 + i) << "second lap, word " << i;
    }
    for (uint64_t i = 2048; i < SIZE / 8; ++i) {
        ASSERT_EQ(segment.word(i), i) << "the card wrote past the software pointer at word " << i;
    }
}

TEST_P(EmuProfileTest, EachLapFlipsBothAddressCycleFlags)
{
    constexpr uint64_t SIZE = 8192;
    Segment segment(SIZE);
    open(GetParam());
    const uint64_t start = segment.physical();
    card.dma_to_host(0, start, SIZE, 1);
    ASSERT_TRUE(wait_for([&] { return card_caught_up(segment, start); }));
    // FW_POINTER shown at the end has not yet flipped its flag.
    const auto laps = [&] { return flags() ^ (card.dma_get_fw_ptr(0) == segment.end() ? EVEN_DMA : 0); };
    const uint64_t first = laps();
    for (int lap = 1; lap <= 3; ++lap) {
        card.dma_set_ptr(0, start + SIZE - 256);
        ASSERT_TRUE(wait_for([&] { return card_caught_up(segment, start + SIZE - 256); })) << "lap " << lap;
        card.dma_set_ptr(0, start);
        ASSERT_TRUE(wait_for([&] { return card_caught_up(segment, start); })) << "lap " << lap;
    }
    EXPECT_EQ(laps() & (EVEN_DMA | EVEN_PC), (first ^ (EVEN_DMA | EVEN_PC)) & (EVEN_DMA | EVEN_PC))
        << "three laps flip both address-cycle flags";
    EXPECT_EQ(segment.word(0), 3 * SIZE / 8) << "the fourth lap's first word";
}

// What the profile shows in its pointer states, on a 64 KiB ring that a
// consumer keeps draining.
struct ProfileTrait {
    EmuProfile profile;
    const char* promise;
    std::function<bool(const std::vector<EmuPointerState>&, uint64_t start, uint64_t end)> shows;
};

uint64_t position_of(const EmuPointerState& state, uint64_t start, uint64_t end)
{
    return state.fwPointer == end ? start : state.fwPointer;
}

uint64_t ring_step(const EmuPointerState& from, const EmuPointerState& to, uint64_t start, uint64_t end)
{
    return (position_of(to, start, end) - position_of(from, start, end) + (end - start)) % (end - start);
}

// An update that passes the end and goes on at the start in one.
bool crosses(const EmuPointerState& from, const EmuPointerState& to, uint64_t start, uint64_t end)
{
    return ring_step(from, to, start, end) > end - position_of(from, start, end);
}

const ProfileTrait TRAITS[] = {
    {EmuProfile::Steady, "neither crosses the end in one update nor shows the end",
     [](const auto& states, uint64_t start, uint64_t end) {
         for (size_t i = 1; i < states.size(); ++i) {
             if (states[i].fwPointer == end || crosses(states[i - 1], states[i], start, end)) {
                 return false;
             }
         }
         return states.size() > 1;
     }},
    {EmuProfile::Small, "moves one TLP per update",
     [](const auto& states, uint64_t start, uint64_t end) {
         for (size_t i = 1; i < states.size(); ++i) {
             if (ring_step(states[i - 1], states[i], start, end) != TLP) {
                 return false;
             }
         }
         return states.size() > 1;
     }},
    {EmuProfile::Jumps, "jumps across the end by more than a quarter ring",
     [](const auto& states, uint64_t start, uint64_t end) {
         for (size_t i = 1; i < states.size(); ++i) {
             if (crosses(states[i - 1], states[i], start, end) &&
                 ring_step(states[i - 1], states[i], start, end) > (end - start) / 4) {
                 return true;
             }
         }
         return false;
     }},
    {EmuProfile::Burst, "crosses the end only in bursts after an idle pause, and does so",
     [](const auto& states, uint64_t start, uint64_t end) {
         int bursts = 0;
         for (size_t i = 1; i < states.size(); ++i) {
             if (crosses(states[i - 1], states[i], start, end)) {
                 if (states[i].quietMicroseconds < PAUSE_US) {
                     return false;
                 }
                 ++bursts;
             }
         }
         return bursts >= 2;
     }},
    {EmuProfile::End, "shows FW_POINTER at the physical end after a lap",
     [](const auto& states, uint64_t, uint64_t end) {
         for (const EmuPointerState& state : states) {
             if (state.fwPointer == end) {
                 return true;
             }
         }
         return false;
     }},
    {EmuProfile::Flip, "shows a new flag with the old pointer, and a new pointer with the old flag",
     [](const auto& states, uint64_t, uint64_t) {
         bool flag_first = false;
         bool pointer_first = false;
         for (size_t i = 1; i < states.size(); ++i) {
             const bool flag_moved = ((states[i].flags ^ states[i - 1].flags) & EVEN_DMA) != 0;
             const bool pointer_moved = states[i].fwPointer != states[i - 1].fwPointer;
             flag_first = flag_first || (flag_moved && !pointer_moved);
             pointer_first =
                 pointer_first || (pointer_moved && !flag_moved && states[i].fwPointer < states[i - 1].fwPointer);
         }
         return flag_first && pointer_first;
     }},
};

void PrintTo(const ProfileTrait& trait, std::ostream* out)
{
    *out << varek::emu::EmuConfig::profileName(trait.profile);
}

class EmuProfileTraitTest : public EngineFixture, public ::testing::TestWithParam<ProfileTrait> {
protected:
    void SetUp() override { setUp(); }
    void TearDown() override { tearDown(HasFailure()); }
};

// A consumer as a receiver is one: it reads only FW_POINTER, checks every
// new byte, and hands space back a TLP short of what it consumed, so that a
// full ring never looks like an empty one.
TEST_P(EmuProfileTraitTest, KeepsTheStreamWholeAndShowsWhatItPromises)
{
    constexpr uint64_t SIZE = 65536;
    constexpr uint64_t TOTAL = 16 * SIZE;
    Segment segment(SIZE);
    open(GetParam().profile);
    const uint64_t start = segment.physical();
    card.dma_to_host(0, start, SIZE, 1);
    ASSERT_TRUE(wait_for([&] { return card_caught_up(segment, start); }));
    uint64_t consumed = 0;
    uint64_t last = start;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (bool first = true; consumed < TOTAL && std::chrono::steady_clock::now() < deadline; first = false) {
        const uint64_t fw = card.dma_get_fw_ptr(0);
        const uint64_t position = fw == segment.end() ? start : fw;
        const uint64_t fresh = first ? SIZE : (position - last + SIZE) % SIZE;
        if (fresh == 0) {
            std::this_thread::sleep_for(50us);
            continue;
        }
        for (uint64_t i = 0; i < fresh / 8; ++i) {
            const uint64_t word = ((last - start) / 8 + i) % (SIZE / 8);
            ASSERT_EQ(segment.word(word), consumed / 8 + i) << "ring word " << word;
        }
        consumed += fresh;
        last = position;
        card.dma_set_ptr(0, start + (position - start + SIZE - TLP) % SIZE);
    }
    ASSERT_GE(consumed, TOTAL) << "the card stalled" << std::hex << " fw " << card.dma_get_fw_ptr(0) << " sw "
                               << card.dma_get_ptr(0) << " flags " << flags() << " start " << start << " enabled "
                               << card.dma_enabled(0);
    const std::vector<EmuPointerState> states = EmuControl::pointerStatesForTest(0);
    EXPECT_TRUE(GetParam().shows(states, start, segment.end())) << "the card " << GetParam().promise;
}

INSTANTIATE_TEST_SUITE_P(Profiles, EmuProfileTraitTest, ::testing::ValuesIn(TRAITS),
                         [](const auto& item) { return std::string(varek::emu::EmuConfig::profileName(item.param.profile)); });

TEST_P(EmuProfileTest, ByteLimitEndsTheStream)
{
    Segment segment(65536);
    open(GetParam(), 4096);
    card.dma_to_host(0, segment.physical(), 65536, 1);
    ASSERT_TRUE(wait_for([&] { return card.dma_get_fw_ptr(0) == segment.physical() + 4096; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(card.dma_get_fw_ptr(0), segment.physical() + 4096);
    EXPECT_EQ(segment.word(512), 0u) << "nothing after the limit";
}

INSTANTIATE_TEST_SUITE_P(Profiles, EmuProfileTest,
                         ::testing::Values(EmuProfile::Steady, EmuProfile::Small, EmuProfile::Jumps, EmuProfile::Burst,
                                           EmuProfile::End, EmuProfile::Flip, EmuProfile::Random),
                         [](const auto& item) { return std::string(varek::emu::EmuConfig::profileName(item.param)); });

// The pointer states of a random card that fills three quarters of a ring.
std::vector<EmuPointerState> random_run(TavlorCard& card, uint64_t seed)
{
    constexpr uint64_t SIZE = 4 << 20;
    EmuControl::resetForTest();
    varek::emu::EmuConfig config = EmuControl::configForTest();
    config.profile = EmuProfile::Random;
    config.pauseMicroseconds = 50;
    config.seed = seed;
    config.dmaBytes = SIZE / 4 * 3;
    EmuControl::configureForTest(config);
    Segment segment(SIZE);
    card.card_open(0, 0x00010001, false);
    card.dma_to_host(0, segment.physical(), SIZE, 1);
    EXPECT_TRUE(wait_for([&] { return card.dma_get_fw_ptr(0) == segment.physical() + config.dmaBytes; }));
    card.card_close();
    std::vector<EmuPointerState> states = EmuControl::pointerStatesForTest(0);
    for (EmuPointerState& state : states) {
        state.fwPointer -= segment.physical();
        state.quietMicroseconds = 0;
    }
    return states;
}

bool same(const std::vector<EmuPointerState>& a, const std::vector<EmuPointerState>& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.descriptor == y.descriptor && x.fwPointer == y.fwPointer && x.flags == y.flags;
           });
}

TEST_F(EmuDmaEngineTest, SeedReplaysARandomCard)
{
    const std::vector<EmuPointerState> first = random_run(card, 12345);
    EXPECT_EQ(EmuControl::seedForTest(), 12345u);
    EXPECT_NE(EmuControl::describeForTest().find("seed=12345"), std::string::npos) << EmuControl::describeForTest();
    const std::vector<EmuPointerState> again = random_run(card, 12345);
    const std::vector<EmuPointerState> other = random_run(card, 54321);
    ASSERT_GT(first.size(), 20u);
    EXPECT_TRUE(same(first, again)) << "the same seed gave another card";
    EXPECT_FALSE(same(first, other)) << "another seed gave the same card";
}

TEST_F(EmuDmaEngineTest, SeedZeroPicksOneAndShowsIt)
{
    varek::emu::EmuConfig config = EmuControl::configForTest();
    config.seed = 0;
    EmuControl::configureForTest(config);
    EXPECT_NE(EmuControl::seedForTest(), 0u);
    EXPECT_NE(EmuControl::describeForTest().find("seed=" + std::to_string(EmuControl::seedForTest())),
              std::string::npos);
}

TEST_F(EmuDmaEngineTest, OneShotClearsItsEnableBit)
{
    Segment segment(8192);
    open(EmuProfile::Steady);
    card.dma_to_host(0, segment.physical(), 8192, 0);
    card.dma_wait(0);
    EXPECT_FALSE(card.dma_enabled(0));
    EXPECT_EQ(flags() & 1, 1u) << "DESC_DONE";
    EXPECT_EQ(segment.word(1023), 1023u);

    card.dma_from_host(1, segment.physical(), 4096, 0);
    card.dma_wait(1);
    EXPECT_FALSE(card.dma_enabled(1));
}

// Segments aligned to a TLP only still take the card's writes at their start.
TEST_F(EmuDmaEngineTest, SegmentsAlignedOnlyToTheTlp)
{
    varek::emu::EmuConfig config = EmuControl::configForTest();
    config.cmemAlign = TLP;
    EmuControl::configureForTest(config);
    Segment first(8192);
    Segment second(8192);
    for (const Segment* segment : {&first, &second}) {
        EXPECT_EQ(segment->physical() % TLP, 0u);
        EXPECT_NE(segment->physical() % (2 * TLP), 0u) << std::hex << segment->physical();
    }
    open(EmuProfile::Steady);
    card.dma_to_host(0, second.physical(), 8192, 0);
    card.dma_wait(0);
    EXPECT_EQ(second.word(0), 0u);
    EXPECT_EQ(second.word(1023), 1023u);
    EXPECT_EQ(first.word(1), 0u) << "the neighbour segment stays untouched";
}

TEST_F(EmuDmaEngineTest, AddressWithoutMemoryStopsTheDescriptor)
{
    open(EmuProfile::Steady);
    card.dma_to_host(0, 0x40000000, 4096, 1);
    ASSERT_TRUE(wait_for([&] { return !card.dma_enabled(0); }));
    EXPECT_EQ(EmuControl::dmaFaultsForTest(), 1u);
}

// A program that frees its segment while the card still writes into it (a run
// torn down before its card) must not pull the memory from under a write in
// progress: the write ends, and the card's next one finds no memory and stops.
TEST_F(EmuDmaEngineTest, SegmentFreedDuringAWriteOutlivesTheWrite)
{
    constexpr uint64_t SIZE = 64 << 20;
    // The write fills the whole area at once, so the free lands in the middle of it. One round
    // only: a segment made after it could take the freed one's addresses, which the thread
    // sanitizer, not told of the emulator's own unmapping, would take for a race with the card.
    open(EmuProfile::Jumps);
    auto segment = std::make_unique<Segment>(SIZE);
    card.dma_to_host(0, segment->physical(), SIZE, 1);
    segment.reset();
    // Closing the card waits for its write; the fixture then finds nothing left handed out.
}

// An interrupt comes once the data it announces is in memory and in
// FW_POINTER, and a card that writes nothing raises none.
TEST_F(EmuDmaEngineTest, InterruptFollowsWrittenData)
{
    constexpr uint64_t SIZE = 65536;
    Segment segment(SIZE);
    open(EmuProfile::Steady, TLP);
    card.irq_enable(DMA_IRQ);
    {
        Waiter idle(card, DMA_IRQ);
        EXPECT_TRUE(idle.stillBlocked()) << "an interrupt before any descriptor ran";
    }
    for (uint64_t limit = TLP; limit <= 3 * TLP; limit += TLP) {
        Waiter waiter(card, DMA_IRQ);
        if (limit == TLP) {
            card.dma_to_host(0, segment.physical(), SIZE, 1);
        } else {
            varek::emu::EmuConfig config = EmuControl::configForTest();
            config.dmaBytes = limit;
            EmuControl::configureForTest(config);
        }
        ASSERT_TRUE(waiter.returns()) << "no interrupt for data up to " << limit;
        EXPECT_EQ(card.dma_get_fw_ptr(0), segment.physical() + limit) << "interrupt before FW_POINTER moved";
        EXPECT_EQ(segment.word(limit / 8 - 1), limit / 8 - 1) << "interrupt before the data";
    }
    Waiter after(card, DMA_IRQ);
    EXPECT_TRUE(after.stillBlocked()) << "an interrupt without new data";
}

TEST_F(EmuDmaEngineTest, CancelReleasesAWaiterAndStaysWhileMasked)
{
    open(EmuProfile::Steady);
    card.irq_enable(DMA_IRQ);
    {
        Waiter waiter(card, DMA_IRQ);
        ASSERT_TRUE(waiter.stillBlocked()) << "the wait returned without interrupt or cancel";
        card.irq_disable(DMA_IRQ);
        card.irq_cancel(DMA_IRQ);
        EXPECT_TRUE(waiter.returns()) << "cancel did not release the waiter";
    }
    for (int again = 1; again <= 2; ++again) {
        Waiter waiter(card, DMA_IRQ);
        EXPECT_TRUE(waiter.returns()) << "wait " << again << " after the cancel blocked while masked";
    }
    card.irq_enable(DMA_IRQ);
    Waiter unmasked(card, DMA_IRQ);
    EXPECT_TRUE(unmasked.stillBlocked()) << "the cancel outlived the unmask";
}

// An interrupt raised while not enabled at the card or masked at the
// driver is lost, not kept for later.
TEST_F(EmuDmaEngineTest, InterruptNeedsCardEnableAndDriverUnmask)
{
    open(EmuProfile::Steady);
    Waiter waiter(card, 5);
    EmuControl::raiseInterruptForTest(0, 5);
    card.irq_enable(5);
    card.irq_disable(5);
    EmuControl::raiseInterruptForTest(0, 5);
    EXPECT_TRUE(waiter.stillBlocked()) << "not enabled at the card, then masked at the driver";
    card.irq_enable(5);
    EXPECT_TRUE(waiter.stillBlocked()) << "an interrupt raised while masked came after the unmask";
    EmuControl::raiseInterruptForTest(0, 5);
    EXPECT_TRUE(waiter.returns());
}

TEST_F(EmuDmaEngineTest, EngineRunsOnlyWhileTheCardIsOpen)
{
    open(EmuProfile::Steady);
    EXPECT_EQ(EmuControl::handedOutForTest().engineThreads, 1);
    card.card_close();
    EXPECT_EQ(EmuControl::handedOutForTest().engineThreads, 0);
}

}  // namespace
