// SIGINT and SIGTERM at random moments of vorqi's life, from the first line it prints through the
// end of a timed run and its teardown, on a UDP stream and on PCIe streams of the emulated card.
// Every run ends with status 0 or 1; a run that reached its status table stops with "**STOP**"
// and the totals; the emulated drivers get back everything they handed out.
//
// VORQI_HARDENING_SIGNAL_RUNS sets the runs per stream kind (default 8); VORQI_HARDENING_SEED
// replays a failed storm.

#include "tests/integration/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using varek::test::binary;
using varek::test::ChildProcess;

constexpr const char* NOTHING_LEFT =
    "vorqi emulator: left handed out: descriptors=0 segments=0 mappings=0 locks=0 engines=0";

struct StreamKind {
    const char* name;
    std::vector<std::string> arguments;
    bool card;
};

const std::vector<StreamKind> KINDS = {
    {"udp", {"127.0.0.1:0", "127.0.0.1:0"}, false},
    {"pcie polling", {"0", "127.0.0.1:0"}, true},
    {"pcie -I", {"-I", "0", "127.0.0.1:0"}, true},
};

struct Storm {
    const StreamKind* kind;
    int first;
    std::chrono::milliseconds delay;
    // A second signal this long after the first, if any: it lands in the stop sequence.
    std::optional<std::chrono::milliseconds> again;
    int second;
    std::string label;
    std::optional<int> status;
    std::string out;
    std::string err;
};

unsigned long setting(const char* name, unsigned long fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::strtoul(value, nullptr, 0) : fallback;
}

void execute(Storm& storm)
{
    varek::test::ChildEnvironment environment;
    if (storm.kind->card) {
        environment = {true, {"VORQI_EMU_LOG=1", "VORQI_EMU_DMA_RATE=50000000", "VORQI_EMU_PROFILE=random"}};
    }
    std::vector<std::string> argv = {binary("vorqi"), "-b", "16", "-t", "1"};
    argv.insert(argv.end(), storm.kind->arguments.begin(), storm.kind->arguments.end());
    ChildProcess vorqi(argv, environment);
    // The handler is in place from main's first line; the first line out comes after it.
    if (vorqi.waitForOutput("Forward VAREK data\n", 20s)) {
        vorqi.waitForOutput("never printed", storm.delay);
        vorqi.signal(storm.first);
        if (storm.again) {
            vorqi.waitForOutput("never printed", *storm.again);
            vorqi.signal(storm.second);
        }
    }
    storm.status = vorqi.waitForExit(30s);
    storm.out = vorqi.out();
    storm.err = vorqi.err();
}

TEST(HardeningSignals, EveryRunEndsInOrderWheneverTheSignalComes)
{
    const unsigned long seed = setting("VORQI_HARDENING_SEED", std::random_device{}());
    const unsigned long perKind = setting("VORQI_HARDENING_SIGNAL_RUNS", 8);
    std::mt19937_64 random(seed);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::vector<Storm> storms;
    for (const auto& kind : KINDS) {
        for (unsigned long i = 0; i < perKind; ++i) {
            Storm storm{&kind,
                        pick(0, 1) != 0 ? SIGINT : SIGTERM,
                        std::chrono::milliseconds(pick(0, 3500)),
                        std::nullopt,
                        pick(0, 1) != 0 ? SIGINT : SIGTERM,
                        {},
                        {},
                        {},
                        {}};
            if (pick(0, 2) == 0) {
                storm.again = std::chrono::milliseconds(pick(0, 500));
            }
            storm.label = std::string(kind.name) + (storm.first == SIGINT ? " SIGINT" : " SIGTERM") + " after " +
                          std::to_string(storm.delay.count()) + " ms" +
                          (storm.again ? " and again after " + std::to_string(storm.again->count()) + " ms" : "");
            storms.push_back(storm);
        }
    }
    // Each run mostly waits, for its signal or its idle end, so many run side by side.
    constexpr int SIDE_BY_SIDE = 12;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < SIDE_BY_SIDE; ++i) {
        workers.emplace_back([&] {
            for (std::size_t at = next++; at < storms.size(); at = next++) {
                execute(storms[at]);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    for (const Storm& storm : storms) {
        SCOPED_TRACE("VORQI_HARDENING_SEED=" + std::to_string(seed) + ": " + storm.label + "\n--- out:\n" + storm.out +
                     "--- err:\n" + storm.err);
        ASSERT_TRUE(storm.status.has_value()) << "did not end within half a minute";
        EXPECT_TRUE(*storm.status == 0 || *storm.status == 1) << "status " << *storm.status;
        if (storm.out.find(" Secs | Port ") != std::string::npos) {
            const auto stop = storm.out.find("\n**STOP**\n");
            EXPECT_NE(stop, std::string::npos);
            EXPECT_NE(storm.out.find("\n-> Totals #0: Recvd ", stop), std::string::npos);
            EXPECT_NE(storm.out.find("\nExiting..\n"), std::string::npos);
        }
        if (storm.kind->card) {
            EXPECT_NE(storm.err.find(NOTHING_LEFT), std::string::npos) << "something was left handed out";
        }
    }
}

}  // namespace
