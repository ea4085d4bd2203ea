// The DMA receiver against the emulated card. Most tests play the card themselves: the engine is
// held back (one byte per second) and the test moves FW_POINTER and the address-cycle flags as a
// card would, including what a tidy card never shows (a pointer at the physical end, a card
// answering all ones). The rest let the engine run with the emulator's difficult profiles and check
// that the consumer gets exactly the card's stream.

#include "receivers/VarekDmaReceiver.h"

#include "emu/EmuControl.h"
#include "tests/WaitFor.h"
#include "tests/unit/CardStream.h"
#include "tests/unit/VarekDmaReceiverPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek {
namespace {

using varek::emu::EmuControl;
using varek::emu::EmuRequest;
using test::waitFor;

constexpr std::uint64_t RING = 1 << 20;
constexpr std::uint64_t SW_POINTER = 0x18;
constexpr std::uint64_t DMA_DESC_ENABLE = 0x400;
constexpr std::uint64_t SOFT_RESET = 0x430;
constexpr std::uint64_t FW_POINTER = 0x200;
constexpr std::uint64_t STATUS_FLAGS = 0x208;
constexpr std::uint64_t EVEN_DMA = 1 << 1;

std::uint64_t softwarePointerStores()
{
    return EmuControl::registerStoresForTest(0, 0, SW_POINTER);
}

// The largest share of the wall time that any one thread of this process spent on a processor
// during `window`: a thread that spins shows its whole share of a processor, one that sleeps
// between reads almost none.
double busiestThreadShare(std::chrono::milliseconds window)
{
    const auto cpuTimes = [] {
        std::map<std::string, std::uint64_t> times;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream stat(task.path() / "schedstat");
            std::uint64_t nanoseconds = 0;
            if (stat >> nanoseconds) {
                times[task.path().filename()] = nanoseconds;
            }
        }
        return times;
    };
    const auto before = cpuTimes();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const auto after = cpuTimes();
    const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    double busiest = 0;
    for (const auto& [task, nanoseconds] : after) {
        const auto earlier = before.find(task);
        if (earlier != before.end()) {
            busiest = std::max(busiest, static_cast<double>(nanoseconds - earlier->second) / wall);
        }
    }
    return busiest;
}

class DmaReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        EmuControl::resetForTest();
        varek::emu::EmuConfig config = EmuControl::configForTest();
        config.dmaRate = 1;
        EmuControl::configureForTest(config);
        receiver = std::make_unique<VarekDmaReceiver>(0, RING, log, 0, true);
        ASSERT_FALSE(receiver->hasError()) << receiver->errorString();
        base = receiver->data();
        receiver->start();
        receiver->setUseInterrupt(false);
        start = peek(SW_POINTER);
        ASSERT_EQ(peek(FW_POINTER), start) << "the descriptor starts at the ring's physical start";
    }
    void TearDown() override
    {
        receiver.reset();
        EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{}) << "the drivers still hold something";
        EmuControl::resetForTest();
    }

    static std::uint64_t peek(std::uint64_t offset) { return EmuControl::peekForTest(0, 0, offset); }
    static void poke(std::uint64_t offset, std::uint64_t value) { EmuControl::pokeForTest(0, 0, offset, value); }

    // The card has written its stream up to byte `streamed` since the start: its pointer shows the
    // place in the ring (the physical end for a lap just finished), and every move past the ring's
    // end into the next lap has flipped its address-cycle flag.
    void cardAt(std::uint64_t streamed)
    {
        const std::uint64_t place = streamed % RING == 0 && streamed != 0 ? RING : streamed % RING;
        const auto lapsPassed = [](std::uint64_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / RING; };
        const std::uint64_t lapsBefore = lapsPassed(m_streamed);
        const std::uint64_t laps = lapsPassed(streamed);
        poke(FW_POINTER, start + place);
        if ((laps - lapsBefore) % 2 != 0) {
            poke(STATUS_FLAGS, peek(STATUS_FLAGS) ^ EVEN_DMA);
        }
        m_streamed = streamed;
    }
    void consumeAll()
    {
        while (receiver->hasData()) {
            receiver->updateBytesConsumed(receiver->bytesAvailable());
        }
    }
    bool receivedBecomes(std::uint64_t bytes)
    {
        return waitFor([&] { return receiver->bytesReceived() >= bytes; }) && receiver->bytesReceived() == bytes;
    }
    // Whether the receiver publishes nothing more while it looks at the card for a while (long
    // enough to believe a full ring, were there one).
    bool nothingMoreArrives()
    {
        const std::uint64_t received = receiver->bytesReceived();
        return !waitFor([&] { return receiver->bytesReceived() != received; }, std::chrono::milliseconds(100));
    }
    std::uint64_t readOffset() const { return static_cast<std::uint64_t>(receiver->data() - base); }
    // The receiver thread hands consumed space back on its next pass.
    static bool softwarePointerBecomes(std::uint64_t value)
    {
        return waitFor([&] { return peek(SW_POINTER) == value; });
    }

    std::ostringstream log;
    std::unique_ptr<VarekDmaReceiver> receiver;
    const char* base = nullptr;
    std::uint64_t start = 0;

private:
    std::uint64_t m_streamed = 0;
};

struct Pointers {
    const char* name;
    std::vector<std::uint64_t> streamed;  // where the card stands at each step, in stream bytes
    int wraps;
    bool full;
};

void PrintTo(const Pointers& c, std::ostream* out)
{
    *out << c.name;
}

class DmaReceiverPointers : public DmaReceiver, public ::testing::WithParamInterface<Pointers> {};

// Every step's bytes arrive as published data where the previous step's ended; the consumer takes
// them all before the card moves again.
TEST_P(DmaReceiverPointers, CardProgressBecomesPublishedBytes)
{
    const Pointers& c = GetParam();
    std::uint64_t previous = 0;
    for (const std::uint64_t streamed : c.streamed) {
        cardAt(streamed);
        ASSERT_TRUE(receivedBecomes(streamed)) << "card at " << streamed << ", received " << receiver->bytesReceived();
        EXPECT_EQ(readOffset(), previous % RING);
        if (streamed != c.streamed.back()) {
            consumeAll();
        }
        previous = streamed;
    }
    EXPECT_EQ(receiver->bufferWrapCount(), c.wraps);
    EXPECT_EQ(receiver->bufferFull(), c.full);
    EXPECT_EQ(receiver->bufferFullOccurred(), c.full);
    EXPECT_TRUE(nothingMoreArrives()) << "bytes arrived that the card never wrote";
}

INSTANTIATE_TEST_SUITE_P(DmaReceiver, DmaReceiverPointers,
                         ::testing::Values(Pointers{"moves", {0x1000, 0x3000}, 0, false},
                                           Pointers{"wraps", {RING / 2, RING - 4096, RING + 8192}, 1, false},
                                           Pointers{"reachesThePhysicalEnd", {RING / 2, RING - 0x2000, RING}, 1, false},
                                           Pointers{"leavesThePhysicalEnd", {RING / 2, RING, RING + 0x100}, 1, false},
                                           // The card went once round the whole ring between two looks: the pointer
                                           // stands where it stood, only the flags tell.
                                           Pointers{"fillsTheRingBetweenTwoLooks", {0x4000, RING + 0x4000}, 1, true},
                                           Pointers{
                                               "fillsTheRingFromThePhysicalEnd", {RING / 2, RING, 2 * RING}, 2, true}),
                         [](const ::testing::TestParamInfo<Pointers>& item) { return std::string(item.param.name); });

TEST_F(DmaReceiver, CardAnsweringAllOnesIsReportedOnceAndReadAtAnIdlePace)
{
    poke(FW_POINTER, ~std::uint64_t{0});
    // Past its first re-reads the receiver reads a broken card once per millisecond, as an idle one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(busiestThreadShare(std::chrono::milliseconds(300)), 0.1) << "a thread spins on the broken pointer";
    cardAt(0x1000);
    ASSERT_TRUE(receivedBecomes(0x1000)) << "a card that answers again is followed again";
    receiver->stop();
    const std::string text = log.str();
    const std::string line = "### VarekDmaReceiver0: card's FW_POINTER 0xffffffffffffffff lies outside the ring ";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind("### ")) << "reported more than once:\n" << text;
}

TEST_F(DmaReceiver, SoftwarePointerGoesBackInWholeTlps)
{
    cardAt(0x4000);
    ASSERT_TRUE(receivedBecomes(0x4000));
    for (const std::uint64_t expected : {768, 1792, 2816}) {
        receiver->updateBytesConsumed(1000);
        EXPECT_TRUE(softwarePointerBecomes(start + expected))
            << "SW_POINTER at +" << peek(SW_POINTER) - start << ", expected +" << expected;
    }
}

// A consumer that cannot batch its sends finishes with the ring 1024 bytes at a time. Each store
// to the card costs a trap of the card's driver, so the space goes back once per pass of the
// receiver thread for everything consumed meanwhile, not once per consumer call.
TEST_F(DmaReceiver, ConsumedSpaceGoesBackOncePerPassNotPerConsumerCall)
{
    constexpr std::uint64_t bytes = RING / 4;
    constexpr std::uint64_t step = 1024;
    cardAt(bytes);
    ASSERT_TRUE(receivedBecomes(bytes));
    const std::uint64_t storesBefore = softwarePointerStores();
    const std::uint64_t passesBefore = VarekDmaReceiverPeer::passes(*receiver);
    for (std::uint64_t consumed = 0; consumed < bytes; consumed += step) {
        receiver->updateBytesConsumed(step);
    }
    ASSERT_TRUE(softwarePointerBecomes(start + bytes)) << "SW_POINTER at +" << peek(SW_POINTER) - start;
    const std::uint64_t stores = softwarePointerStores() - storesBefore;
    const std::uint64_t passes = VarekDmaReceiverPeer::passes(*receiver) - passesBefore;
    // A pass already under way when the count was taken may store once more.
    EXPECT_LE(stores, passes + 1) << bytes / step << " consumer calls";
    EXPECT_GE(stores, 1u);
}

TEST_F(DmaReceiver, FullRingHoldsTheCardAtTheFrozenSoftwarePointer)
{
    // Leaves 64 KiB free, less than the eighth of the ring that must stay free.
    cardAt(RING - 65536);
    ASSERT_TRUE(receivedBecomes(RING - 65536));
    EXPECT_TRUE(receiver->bufferFull());
    EXPECT_TRUE(receiver->bufferFullOccurred());
    consumeAll();
    EXPECT_EQ(peek(SW_POINTER), start) << "space was handed back after the ring became full";
    // The card uses the rest of the space it was given, up to the pointer that no longer moves.
    cardAt(RING);
    ASSERT_TRUE(receivedBecomes(RING));
    consumeAll();
    EXPECT_TRUE(nothingMoreArrives()) << "a ring that was never handed back was published again";
}

TEST_F(DmaReceiver, ByteLimitHoldsTheCardBackAfterThePassThatReachesIt)
{
    receiver->setBytesToDaq(0x1000);
    cardAt(0x1000);
    ASSERT_TRUE(receivedBecomes(0x1000));
    receiver->updateBytesConsumed(0x1000);
    EXPECT_TRUE(softwarePointerBecomes(start + 0x1000));
    // Already written by the card when the limit was reached: still published and counted.
    cardAt(0x3000);
    ASSERT_TRUE(receivedBecomes(0x3000));
    const std::uint64_t passes = VarekDmaReceiverPeer::passes(*receiver);
    receiver->updateBytesConsumed(0x2000);
    ASSERT_TRUE(waitFor([&] { return VarekDmaReceiverPeer::passes(*receiver) > passes + 1; }))
        << "the receiver makes no passes";
    EXPECT_EQ(peek(SW_POINTER), start + 0x1000);
}

std::vector<std::uint64_t> stopSequenceWrites()
{
    std::vector<std::uint64_t> offsets;
    for (const varek::emu::EmuRegisterWrite& write : EmuControl::registerWritesForTest(0)) {
        if (write.bar == 0 && (write.offset == SOFT_RESET || write.offset == DMA_DESC_ENABLE)) {
            offsets.push_back(write.offset);
        }
    }
    return offsets;
}

long interruptRequests()
{
    const auto requests = EmuControl::requestsForTest();
    return std::count_if(requests.begin(), requests.end(), [](const varek::emu::EmuRequestRecord& r) {
        return r.request == EmuRequest::MaskIrq || r.request == EmuRequest::CancelIrqWait;
    });
}

TEST_F(DmaReceiver, DestructionAfterStopOnlyClosesTheCard)
{
    receiver->stop();
    EmuControl::clearLogsForTest();
    receiver.reset();
    EXPECT_EQ(stopSequenceWrites(), std::vector<std::uint64_t>{}) << "the card was stopped and reset a second time";
    EXPECT_EQ(interruptRequests(), 0);
}

TEST_F(DmaReceiver, DestructionOfARunningReceiverStopsItOnce)
{
    EmuControl::clearLogsForTest();
    receiver.reset();
    EXPECT_EQ(stopSequenceWrites(), (std::vector<std::uint64_t>{DMA_DESC_ENABLE, SOFT_RESET}));
    EXPECT_EQ(interruptRequests(), 2) << "interrupt masked and its wait cancelled, once each";
}

struct Difficult {
    const char* name;
    varek::emu::EmuProfile profile;
    std::uint64_t consumerStep;  // the most the consumer finishes with per call
    bool useInterrupt;
};

void PrintTo(const Difficult& c, std::ostream* out)
{
    *out << c.name;
}

class DmaReceiverDifficultCard : public ::testing::TestWithParam<Difficult> {
protected:
    void SetUp() override { EmuControl::resetForTest(); }
    void TearDown() override
    {
        EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{}) << "the drivers still hold something";
        EmuControl::resetForTest();
    }
};

// The card's stream goes through the ring over several laps, in every way the card may move its
// pointers, with a consumer taking large or datagram-sized steps, the receiver polling or waiting
// for the interrupt: the consumer gets every byte the card wrote, in order, and nothing else. A
// card that has used up the space it was given raises no interrupt, so the stream only gets
// through if the space comes back without one. A consumer that falls a whole ring behind (a loaded
// machine) ends the stream by the rules, with the totals agreeing with what arrived. However small
// the consumer's steps, the space goes back at most once per pass of the receiver.
TEST_P(DmaReceiverDifficultCard, ConsumerGetsExactlyTheCardsStream)
{
    const Difficult& c = GetParam();
    varek::emu::EmuConfig config = EmuControl::configForTest();
    config.profile = c.profile;
    config.dmaRate = 8000000;
    EmuControl::configureForTest(config);
    SCOPED_TRACE(EmuControl::describeForTest());
    constexpr std::uint64_t ring = 4 * RING;
    constexpr std::uint64_t total = 3 * ring;
    std::ostringstream log;
    VarekDmaReceiver receiver(0, ring, log, 0, true);
    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
    receiver.start();
    receiver.setUseInterrupt(c.useInterrupt);
    const std::uint64_t storesAtStart = softwarePointerStores();
    std::uint64_t consumed = 0;
    bool intact = true;
    const auto drain = [&] {
        while (intact && receiver.hasData()) {
            const std::uint64_t n = std::min<std::uint64_t>(receiver.bytesAvailable(), c.consumerStep);
            const auto* bytes = reinterpret_cast<const unsigned char*>(receiver.data());
            intact = test::streamPrefix(bytes, n, consumed) == n;
            receiver.updateBytesConsumed(n);
            consumed += n;
        }
    };
    const bool ended = waitFor(
        [&] {
            drain();
            return !intact || consumed >= total || receiver.bufferFullOccurred();
        },
        std::chrono::seconds(30));
    const std::uint64_t fwAtEnd = EmuControl::peekForTest(0, 0, FW_POINTER);
    const std::uint64_t swAtEnd = EmuControl::peekForTest(0, 0, SW_POINTER);
    const std::uint64_t flagsAtEnd = EmuControl::peekForTest(0, 0, STATUS_FLAGS);
    receiver.stop();
    EXPECT_LE(softwarePointerStores() - storesAtStart, VarekDmaReceiverPeer::passes(receiver))
        << "space went back more often than once per pass";
    drain();
    EXPECT_TRUE(ended) << "consumed " << consumed << " of " << total << "; FW_POINTER " << std::hex << fwAtEnd
                       << ", SW_POINTER " << swAtEnd << ", flags " << flagsAtEnd << std::dec;
    EXPECT_TRUE(intact) << "a byte the card did not write, before stream byte " << consumed;
    if (receiver.bufferFullOccurred()) {
        EXPECT_EQ(consumed, receiver.bytesReceived()) << "the ring filled; what arrived must be what was received";
    }
}

INSTANTIATE_TEST_SUITE_P(
    DmaReceiver, DmaReceiverDifficultCard,
    ::testing::Values(Difficult{"pointerAndFlagStoredApart", varek::emu::EmuProfile::Flip, 100000, false},
                      Difficult{"burstsAcrossTheEndAfterIdling", varek::emu::EmuProfile::Burst, 100000, false},
                      Difficult{"lapsEndingAtThePhysicalEnd", varek::emu::EmuProfile::End, 100000, false},
                      Difficult{"datagramStepsWhilePolling", varek::emu::EmuProfile::Steady, 1024, false},
                      Difficult{"datagramStepsWithInterrupts", varek::emu::EmuProfile::Small, 1024, true},
                      Difficult{"allTheRoomAtOnceWithInterrupts", varek::emu::EmuProfile::Jumps, 100000, true},
                      Difficult{"burstsWithInterrupts", varek::emu::EmuProfile::Burst, 1024, true}),
    [](const ::testing::TestParamInfo<Difficult>& item) { return std::string(item.param.name); });

}  // namespace
}  // namespace varek
