#include "net/SignalHandler.h"

#include <atomic>
#include <csignal>

namespace varek {

namespace {

std::atomic<bool> StopRequested{false};
// The handler can interrupt a thread at any point, so a store that took a lock could deadlock.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void requestStop(int)
{
    // Relaxed is enough, as the flag publishes no other data.
    StopRequested.store(true, std::memory_order_relaxed);
}

void install(int number, void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(number, &action, nullptr);
}

}  // namespace

void installSignalHandler(void (*handler)(int), BlockingCalls calls)
{
    const int flags = calls == BlockingCalls::restarted ? SA_RESTART : 0;
    for (const int number : {SIGINT, SIGTERM}) {
        install(number, handler, flags);
    }
}

void installStopHandler(BlockingCalls calls)
{
    installSignalHandler(requestStop, calls);
}

bool stopRequested()
{
    return StopRequested.load(std::memory_order_relaxed);
}

void ignoreSignals(std::initializer_list<int> numbers)
{
    for (const int number : numbers) {
        install(number, SIG_IGN, 0);
    }
}

}  // namespace varek
