// Every driver request refused once, at its first, second and third call, after a timeout and at
// random, in vorqi on a PCIe stream (polling and interrupts) and in each command of vorqi-card,
// with the emulator preloaded. Whatever fails, the program ends by itself with status 0 or 1, says
// what failed on a "### " line when it could not do its job (and a stream that says so ends the
// run with 1), and gives back everything the drivers handed it.

#include "tests/integration/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using varek::test::binary;
using varek::test::ChildProcess;

struct Request {
    const char* name;
    // Text a "### " line about this request's failure contains.
    const char* named;
};

const std::vector<Request> REQUESTS = {
    {"OPEN_CMEM", "cmem_rcc"},
    {"CMEM_RCC_GET", "cmem_rcc"},
    {"SETUADDR", "cmem_rcc"},
    {"CMEM_FREE", "cmem_rcc"},
    {"MMAP_CMEM", "cmem_rcc"},
    {"OPEN_CARD", "/dev/tavlor"},
    {"GETCARDS", "GETCARDS"},
    {"SETCARD", "SETCARD"},
    {"GET_TLP", "GET_TLP"},
    {"WAIT_IRQ", "WAIT_IRQ"},
    {"CANCEL_IRQ_WAIT", "CANCEL_IRQ_WAIT"},
    {"CLEAR_IRQ", "CLEAR_IRQ"},
    {"RESET_IRQ_COUNTERS", "RESET_IRQ_COUNTERS"},
    {"MASK_IRQ", "MASK_IRQ"},
    {"UNMASK_IRQ", "UNMASK_IRQ"},
    {"GETLOCK", "GETLOCK"},
    {"RELEASELOCK", "RELEASELOCK"},
    {"MMAP_BAR", "mmap"},
};

// How each request is refused: its nth call, its first call after a timeout, or at random.
const std::vector<std::string> CALLS = {"1", "2", "3", "1:timeout", "random:30"};

struct Program {
    const char* name;
    std::vector<std::string> argv;
    // A run that ends with status 0 must have streamed data.
    bool streams;
};

std::vector<Program> programs()
{
    const std::vector<std::string> vorqi = {binary("vorqi"), "-b", "16", "-t", "1"};
    const std::string card = binary("vorqi-card");
    auto with = [](std::vector<std::string> argv, std::vector<std::string> more) {
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    return {
        {"vorqi polling", with(vorqi, {"0", "127.0.0.1:0"}), true},
        {"vorqi -I", with(vorqi, {"-I", "0", "127.0.0.1:0"}), true},
        {"vorqi-card info", {card, "info"}, false},
        {"vorqi-card read", {card, "read", "status-leds"}, false},
        {"vorqi-card write", {card, "write", "STATUS_LEDS", "0x5a"}, false},
        {"vorqi-card i2c-devices", {card, "i2c-devices"}, false},
        {"vorqi-card i2c-read", {card, "i2c-read", "LTC2991-1", "0"}, false},
        {"vorqi-card i2c-write", {card, "i2c-write", "LTC2991-1", "5", "0x12"}, false},
        {"vorqi-card monitor", {card, "monitor"}, false},
    };
}

struct FaultRun {
    std::string label;
    const Request* request;
    const Program* program;
    std::optional<int> status;
    std::string out;
    std::string err;
};

constexpr const char* NOTHING_LEFT =
    "vorqi emulator: left handed out: descriptors=0 segments=0 mappings=0 locks=0 engines=0";

void execute(FaultRun& run, const std::string& fault)
{
    const varek::test::ChildEnvironment environment{
        true,
        {"VORQI_EMU_LOG=1", "VORQI_EMU_TIMEOUT_MS=100", "VORQI_EMU_DMA_RATE=50000000", "VORQI_EMU_FAIL=" + fault}};
    ChildProcess child(run.program->argv, environment);
    run.status = child.waitForExit(60s);
    run.out = child.out();
    run.err = child.err();
}

std::vector<std::string> errorLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("### ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The program's runs are independent processes with their own emulated card, and they mostly
// wait (a vorqi run lasts its second and its idle end, a refused request its timeout), so many
// run side by side: the table takes seconds of processor time but minutes of waiting one by one.
TEST(HardeningRequests, EveryRequestRefusedAtAnyCallEndsInOrder)
{
    const auto all = programs();
    std::vector<FaultRun> runs;
    std::vector<std::string> faults;
    for (const auto& program : all) {
        for (const auto& request : REQUESTS) {
            for (const auto& call : CALLS) {
                const std::string fault = std::string(request.name) + ":" + call;
                runs.push_back({std::string(program.name) + " with " + fault, &request, &program, {}, {}, {}});
                faults.push_back(fault);
            }
        }
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    constexpr int SIDE_BY_SIDE = 32;
    for (int i = 0; i < SIDE_BY_SIDE; ++i) {
        workers.emplace_back([&] {
            for (std::size_t at = next++; at < runs.size(); at = next++) {
                execute(runs[at], faults[at]);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    for (const FaultRun& run : runs) {
        SCOPED_TRACE(run.label + "\n--- out:\n" + run.out + "--- err:\n" + run.err);
        ASSERT_TRUE(run.status.has_value()) << "did not end within a minute";
        EXPECT_TRUE(*run.status == 0 || *run.status == 1) << "status " << *run.status;
        // A refused free leaves the segment with the driver: nothing the program can do about it.
        if (std::string(run.request->name) != "CMEM_FREE") {
            EXPECT_NE(run.err.find(NOTHING_LEFT), std::string::npos) << "something was left handed out";
        }
        const auto errors = errorLines(run.out + run.err);
        if (*run.status == 1) {
            const bool named = std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
                return line.find(run.request->named) != std::string::npos;
            });
            EXPECT_TRUE(named) << "no \"### \" line names " << run.request->named;
        }
        if (*run.status == 0 && run.program->streams) {
            EXPECT_EQ(run.out.find("Recvd 0 MB (0 B)"), std::string::npos) << "status 0 after a run that got nothing";
            // A stream that reported the request's failure has failed, and so has the run.
            for (const std::string& line : errors) {
                EXPECT_EQ(line.find(run.request->named), std::string::npos) << "status 0 after: " << line;
            }
        }
    }
}

}  // namespace
