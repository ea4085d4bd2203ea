#include "net/SignalHandler.h"

#include <atomic>
#include <csignal>
#include <initializer_list>

namespace varek {

namespace {

std::atomic<bool> StopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void requestStop(int)
{
    StopRequested.store(true, std::memory_order_relaxed);
}

}  // namespace

void installSignalHandler(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int number : {SIGINT, SIGTERM}) {
        sigaction(number, &action, nullptr);
    }
}

void installStopHandler()
{
    installSignalHandler(requestStop);
}

bool stopRequested()
{
    return StopRequested.load(std::memory_order_relaxed);
}

}  // namespace varek
