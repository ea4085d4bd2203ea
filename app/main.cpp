// vorqi: streams VAREK data from PCIe DMA streams, UDP ports or the slow-control path through
// large ring buffers to UDP destinations, printing a status line per stream every second.

#include "app/Options.h"
#include "app/RunControl.h"
#include "net/SignalHandler.h"

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Cleared to end the run; set to false by ctrlc_handler or by the run loop's idle rule.
std::atomic<bool> Running{true};
// Set by ctrlc_handler so that the main thread reports the signal before it stops.
std::atomic<bool> CtrlC{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void ctrlc_handler(int)
{
    CtrlC.store(true, std::memory_order_relaxed);
    Running.store(false, std::memory_order_relaxed);
}

}  // namespace

int main(int argc, char** argv)
{
    varek::installSignalHandler(ctrlc_handler);
    const std::vector<std::string> arguments(argv, argv + argc);
    const varek::app::ParseResult parsed = varek::app::Options::parse(arguments);
    for (const auto& line : parsed.lines) {
        (line.toStandardError ? std::cerr : std::cout) << line.text << std::endl;
    }
    if (parsed.exitStatus) {
        return *parsed.exitStatus;
    }
    varek::app::RunControl run(parsed.settings, std::cout, Running, CtrlC);
    return run.execute();
}
