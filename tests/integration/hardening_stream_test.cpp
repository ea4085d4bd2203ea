// The real vorqi against the emulated card made difficult: every card profile, with rings of a
// few sizes and cards faster or slower than the forwarding, each run stopped by -B or -t. The sink
// must receive exactly the card's stream (no gap, no repeat, no byte the card did not write), and
// vorqi's totals must agree with what arrived. A run that fills its ring ends by the FULL rule and
// is held to the same totals.
//
// VORQI_HARDENING_RUNS sets the runs per profile (default 1); VORQI_HARDENING_SEED replays a
// failed set of runs, whose seed is printed with every failure.

#include "tests/integration/ChildProcess.h"
#include "tests/integration/StreamTools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using varek::test::binary;
using varek::test::ChildProcess;
using varek::test::StreamTools;

const std::vector<std::string> PROFILES = {"steady", "small", "jumps", "burst", "end", "flip", "random"};
const std::vector<std::string> RING_MB = {"1", "4", "16"};
// The card's rate: slower than forwarding, about as fast, and as fast as memory allows.
const std::vector<std::string> CARD_RATES = {"20000000", "200000000", "0"};
// Register windows at a page start or past it, and ring segments aligned to 2 MiB or only to the TLP.
const std::vector<std::string> WINDOW_OFFSETS = {"0", "8", "2048"};
const std::vector<std::string> SEGMENT_ALIGNS = {"0x200000", "256"};

unsigned long setting(const char* name, unsigned long fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::strtoul(value, nullptr, 0) : fallback;
}

// Bytes of the totals line: {received, sent}.
std::pair<long long, long long> totals(const std::string& out)
{
    // Parsed by hand: <regex> trips a false maybe-uninitialized warning in the sanitizer build.
    const std::size_t at = out.find("-> Totals #0: ");
    long long received = -1;
    long long sent = -1;
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "-> Totals #0: Recvd %*f MB (%lld B), Sent %*f MB (%lld B)", &received, &sent) !=
            2) {
        return {-1, -1};
    }
    return {received, sent};
}

TEST(HardeningStream, SinkGetsExactlyTheCardsStreamUnderEveryProfile)
{
    const unsigned long seed = setting("VORQI_HARDENING_SEED", std::random_device{}());
    const unsigned long runs = setting("VORQI_HARDENING_RUNS", 1);
    std::mt19937_64 random(seed);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    for (unsigned long run = 0; run < runs; ++run) {
        for (const auto& profile : PROFILES) {
            const std::string ring = pick(RING_MB);
            const std::string rate = pick(CARD_RATES);
            const std::string window = pick(WINDOW_OFFSETS);
            const std::string align = pick(SEGMENT_ALIGNS);
            const bool byAmount = std::uniform_int_distribution<int>(0, 1)(random) != 0;
            const std::string emuSeed = std::to_string(std::uniform_int_distribution<unsigned>(1, 1u << 30)(random));
            const std::string label = "VORQI_HARDENING_SEED=" + std::to_string(seed) + " profile=" + profile +
                                      " ring=" + ring + "MB card-rate=" + rate + " emu-seed=" + emuSeed +
                                      " window-offset=" + window + " segment-align=" + align +
                                      (byAmount ? " -B 8" : " -t 1");
            SCOPED_TRACE(label);

            StreamTools tools({"-m", "1024", "-t", "60"});
            const varek::test::ChildEnvironment environment{
                true,
                {"VORQI_EMU_PROFILE=" + profile, "VORQI_EMU_SEED=" + emuSeed, "VORQI_EMU_PAUSE_US=500",
                 "VORQI_EMU_DMA_RATE=" + rate, "VORQI_EMU_BAR_OFFSET=" + window, "VORQI_EMU_CMEM_ALIGN=" + align}};
            std::vector<std::string> argv = {binary("vorqi"), "-b", ring};
            argv.insert(argv.end(), {byAmount ? "-B" : "-t", byAmount ? "8" : "1", "0",
                                     "127.0.0.1:" + std::to_string(tools.port())});
            ChildProcess vorqi(argv, environment);
            const auto status = vorqi.waitForExit(60s);
            ASSERT_TRUE(status.has_value()) << "vorqi did not end\n" << vorqi.out() << vorqi.err();
            ASSERT_EQ(*status, 0) << vorqi.out() << vorqi.err();
            auto summary = tools.stop(30s);
            const auto [received, sent] = totals(vorqi.out());
            ASSERT_GE(sent, 0) << vorqi.out();
            if (sent == 0) {
                EXPECT_EQ(summary["bytes"], "0") << tools.sink().out();
                continue;
            }
            EXPECT_EQ(summary["verdict"], "PASS") << tools.sink().out() << vorqi.out();
            EXPECT_EQ(summary["bytes"], std::to_string(sent)) << "the sink got other than vorqi counts as sent\n"
                                                              << tools.sink().out() << vorqi.out();
            const bool full = vorqi.out().find("## FULL occurred ##") != std::string::npos;
            if (!full) {
                EXPECT_EQ(received, sent) << "bytes taken in but not forwarded\n" << vorqi.out();
            }
            if (byAmount && !full) {
                EXPECT_GE(received, 8 * 1048576LL) << vorqi.out();
            }
        }
    }
}

}  // namespace
