// The DMA receiver in this process against the emulated card made difficult: every card profile,
// rings of a few sizes and consumers of a few speeds, with the rest of the card (its rate, its
// windows, its segment alignment, interrupts or polling, a byte limit) drawn from one seed. The
// consumer must get exactly the card's stream: no gap, no repeat, no byte the card did not write.
// A run may end by the rules instead (a full ring, the byte limit), and then the receiver's totals
// agree with what the consumer got.
//
// VORQI_HARDENING_SEED replays a failed run; the seed is printed with every failure.

#include "receivers/VarekDmaReceiver.h"

#include "tests/unit/CardStream.h"
#include "emu/EmuControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek {
namespace {

using varek::emu::EmuControl;
using varek::emu::EmuProfile;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MiB = 1 << 20;

// How the consumer keeps up with the card.
enum class Consumer {
    // Takes everything as soon as it is there.
    Eager,
    // Takes pieces of a random size, with a short pause after each.
    Paced,
    // Stops taking anything once the first lap is in, until the ring has filled, then drains.
    Stalling,
};

const char* consumerName(Consumer consumer)
{
    switch (consumer) {
    case Consumer::Eager:
        return "eager";
    case Consumer::Paced:
        return "paced";
    case Consumer::Stalling:
        return "stalling";
    }
    return "?";
}

struct CardRun {
    EmuProfile profile;
    std::uint64_t ring;
    Consumer consumer;
    std::uint64_t cardRate;
    std::uint64_t windowOffset;
    std::uint64_t segmentAlign;
    bool interrupts;
    // 0: no byte limit; the run ends when the consumer has three laps.
    std::uint64_t byteLimit;
    std::uint64_t emuSeed;

    std::string label() const
    {
        std::ostringstream text;
        text << "profile=" << varek::emu::EmuConfig::profileName(profile) << " ring=" << ring
             << " consumer=" << consumerName(consumer) << " card-rate=" << cardRate << " window-offset=" << windowOffset
             << " segment-align=" << segmentAlign << (interrupts ? " interrupts" : " polling")
             << " byte-limit=" << byteLimit << " emu-seed=" << emuSeed;
        return text.str();
    }
};

// What the consumer saw.
struct Outcome {
    // Bytes taken; when not intact, the stream offset of the first byte that was not the card's.
    std::uint64_t consumed = 0;
    bool intact = true;
    bool ended = false;
};

class StreamConsumer {
public:
    StreamConsumer(VarekDmaReceiver& receiver, std::mt19937_64& random)
        : m_receiver(receiver)
        , m_random(random)
    {
    }

    // Takes and checks what is there, at most `limit` bytes; returns how many it took.
    std::uint64_t take(std::uint64_t limit)
    {
        std::uint64_t taken = 0;
        while (m_outcome.intact && taken < limit && m_receiver.hasData()) {
            const std::uint64_t n = std::min<std::uint64_t>(m_receiver.bytesAvailable(), limit - taken);
            const auto* bytes = reinterpret_cast<const unsigned char*>(m_receiver.data());
            const std::uint64_t intact = test::streamPrefix(bytes, n, m_outcome.consumed);
            if (intact != n) {
                m_outcome.intact = false;
                m_outcome.consumed += intact;
                return taken + intact;
            }
            m_receiver.updateBytesConsumed(n);
            m_outcome.consumed += n;
            taken += n;
        }
        return taken;
    }

    void drain() { take(~std::uint64_t{0}); }

    // Consumes as `run` says until the run ends by itself, by the rules or on a wrong byte.
    void follow(const CardRun& run, std::chrono::seconds bound)
    {
        const std::uint64_t goal = run.byteLimit != 0 ? run.byteLimit : 3 * run.ring;
        const Clock::time_point deadline = Clock::now() + bound;
        bool stalled = false;
        while (Clock::now() < deadline) {
            if (!m_outcome.intact || m_outcome.consumed >= goal || m_receiver.bufferFullOccurred()) {
                m_outcome.ended = true;
                break;
            }
            if (run.consumer == Consumer::Stalling && m_outcome.consumed >= run.ring) {
                stalled = true;
            }
            std::uint64_t taken = 0;
            switch (run.consumer) {
            case Consumer::Eager:
                taken = take(~std::uint64_t{0});
                break;
            case Consumer::Paced:
                taken = take(std::uniform_int_distribution<std::uint64_t>(1, 64 * 1024)(m_random));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                break;
            case Consumer::Stalling:
                taken = stalled ? 0 : take(~std::uint64_t{0});
                break;
            }
            if (taken == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }

    const Outcome& outcome() const { return m_outcome; }

private:
    VarekDmaReceiver& m_receiver;
    std::mt19937_64& m_random;
    Outcome m_outcome;
};

class DmaReceiverMatrix : public ::testing::Test {
protected:
    void SetUp() override { EmuControl::resetForTest(); }
    void TearDown() override { EmuControl::resetForTest(); }

    static void configure(const CardRun& run)
    {
        EmuControl::resetForTest();
        varek::emu::EmuConfig config = EmuControl::configForTest();
        config.profile = run.profile;
        config.seed = run.emuSeed;
        config.dmaRate = run.cardRate;
        // Longer than the receiver's millisecond between looks when it polls, so that a look
        // falls between the two stores of a split update, where a hasty reader sees a full ring.
        config.pauseMicroseconds = 3000;
        config.windowOffset = run.windowOffset;
        config.cmemAlign = run.segmentAlign;
        EmuControl::configureForTest(config);
    }
};

std::uint64_t seedFromEnvironment()
{
    const char* text = std::getenv("VORQI_HARDENING_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 0) : std::random_device{}();
}

TEST_F(DmaReceiverMatrix, ConsumerGetsExactlyTheCardsStreamOrTheRunEndsByTheRules)
{
    const EmuProfile profiles[] = {EmuProfile::Steady, EmuProfile::Small, EmuProfile::Jumps, EmuProfile::Burst,
                                   EmuProfile::End,    EmuProfile::Flip,  EmuProfile::Random};
    // A ring of a power of two and one of three MiB, whose end lies at no power-of-two boundary.
    const std::uint64_t rings[] = {1 * MiB, 3 * MiB};
    const Consumer consumers[] = {Consumer::Eager, Consumer::Paced, Consumer::Stalling};
    // A card slower than the consumer, one about as fast, and one as fast as memory allows.
    const std::uint64_t rates[] = {20000000, 200000000, 0};
    const std::uint64_t windowOffsets[] = {0, 8, 2048};
    const std::uint64_t segmentAligns[] = {2 * MiB, 256};

    const std::uint64_t seed = seedFromEnvironment();
    std::mt19937_64 random(seed);
    const auto pick = [&](const auto& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, std::size(from) - 1)(random)];
    };
    for (const EmuProfile profile : profiles) {
        for (const std::uint64_t ring : rings) {
            for (const Consumer consumer : consumers) {
                CardRun run{profile, ring, consumer, pick(rates), pick(windowOffsets), pick(segmentAligns),
                            false,   0,    0};
                run.interrupts = std::uniform_int_distribution<int>(0, 1)(random) != 0;
                if (consumer != Consumer::Stalling && std::uniform_int_distribution<int>(0, 2)(random) == 0) {
                    // Anywhere in the second lap, not on a TLP boundary.
                    run.byteLimit = ring + std::uniform_int_distribution<std::uint64_t>(1, ring - 1)(random);
                }
                run.emuSeed = std::uniform_int_distribution<std::uint64_t>(1, std::uint64_t{1} << 40)(random);
                SCOPED_TRACE("VORQI_HARDENING_SEED=" + std::to_string(seed) + " " + run.label());
                configure(run);

                std::ostringstream log;
                {
                    VarekDmaReceiver receiver(0, ring, log, 0, true);
                    ASSERT_FALSE(receiver.hasError()) << receiver.errorString();
                    ASSERT_EQ(receiver.bufferSize(), ring);
                    if (run.byteLimit != 0) {
                        receiver.setBytesToDaq(run.byteLimit);
                    }
                    receiver.start();
                    receiver.setUseInterrupt(run.interrupts);
                    StreamConsumer stream(receiver, random);
                    stream.follow(run, std::chrono::seconds(20));
                    receiver.stop();
                    stream.drain();
                    const Outcome& outcome = stream.outcome();

                    EXPECT_TRUE(outcome.ended) << "the consumer got " << outcome.consumed << " bytes in 20 s";
                    ASSERT_TRUE(outcome.intact) << "stream byte " << outcome.consumed << " is not the card's\n"
                                                << log.str();
                    EXPECT_EQ(outcome.consumed, receiver.bytesReceived())
                        << "received, but never given to the consumer";
                    EXPECT_EQ(static_cast<std::uint64_t>(receiver.bufferWrapCount()), receiver.bytesReceived() / ring);
                    if (consumer == Consumer::Stalling) {
                        EXPECT_TRUE(receiver.bufferFullOccurred()) << "a consumer that stopped taking ended otherwise";
                    } else if (run.byteLimit != 0 && !receiver.bufferFullOccurred()) {
                        EXPECT_GE(receiver.bytesReceived(), run.byteLimit);
                    }
                    EXPECT_EQ(log.str().find("### "), std::string::npos) << log.str();
                }
                EXPECT_EQ(EmuControl::handedOutForTest(), varek::emu::EmuHandedOut{}) << "the drivers still hold something";
            }
        }
    }
}

}  // namespace
}  // namespace varek
