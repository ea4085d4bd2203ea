/*
 * Carries out stores to register windows from inside a SIGSEGV handler. addWindow enters an
 * address range in a fixed table and installs the handler; a store that faults in the range is
 * decoded, given to the card as an offset and value, and skipped. Other faults, and stores that
 * cannot be decoded, go on to the previous handler. Table changes hold a mutex, while the handler
 * uses only the atomics.
 */
#include "emu/EmuFaultTrap.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "emu/EmuCard.h"
#include "emu/EmuInstruction.h"

namespace varek::emu {

namespace {

constexpr int MAX_WINDOWS = 64;

// Written under g_tableMutex, read lock-free by the handler: start is
// published last and cleared first.
struct Window {
    // Zero marks a free slot.
    std::atomic<uintptr_t> start;
    std::atomic<uintptr_t> end;
    std::atomic<EmuCard*> card;
    std::atomic<unsigned> bar;
};

constinit Window g_windows[MAX_WINDOWS]{};
constinit std::mutex g_tableMutex{};
constinit std::atomic<bool> g_installed{false};
struct sigaction g_previous {};

void writeText(const char* text)
{
    // Uses write because stdio may be locked by the very code the signal interrupted.
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    static_cast<void>(ignored);
}

void reportUndecodable(const uint8_t* code)
{
    char text[160];
    std::snprintf(text, sizeof(text),
                  "vorqi emulator: unsupported register store instruction %02x %02x %02x %02x %02x %02x; "
                  "use single stores\n",
                  code[0], code[1], code[2], code[3], code[4], code[5]);
    writeText(text);
}

void passOn(int signal, siginfo_t* info, void* context)
{
    // The flag tells which member of the handler union is valid.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(signal);
        return;
    }
    // Let the fault happen again with the default action.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    // The instruction pointer is unchanged, so returning runs the faulting instruction again. An
    // ignored SIGSEGV ends here too.
    sigaction(signal, &fallback, nullptr);
}

void onFault(int signal, siginfo_t* info, void* raw)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Window& window : g_windows) {
        // Pairs with the release store in addWindow: whoever sees the new start also sees the
        // fields stored before it.
        const uintptr_t start = window.start.load(std::memory_order_acquire);
        if (start == 0 || address < start || address >= window.end.load(std::memory_order_relaxed)) {
            continue;
        }
        auto* context = static_cast<ucontext_t*>(raw);
        const auto* code = reinterpret_cast<const uint8_t*>(context->uc_mcontext.gregs[REG_RIP]);
        EmuInstruction instruction;
        if (!instruction.decode(code)) {
            reportUndecodable(code);
            // Leaves the loop for passOn, so after the message this counts as an ordinary fault.
            break;
        }
        window.card.load(std::memory_order_relaxed)
            ->programStore(window.bar.load(std::memory_order_relaxed), address - start, instruction.size(),
                           instruction.storeValue(*context));
        // Without this step the same store would fault again without end.
        context->uc_mcontext.gregs[REG_RIP] += instruction.length();
        return;
    }
    passOn(signal, info, raw);
}

void install()
{
    if (g_installed.exchange(true)) {
        return;
    }
    struct sigaction action {};
    action.sa_sigaction = onFault;
    sigemptyset(&action.sa_mask);
    // Without SA_NODEFER the signal stays blocked here, so a fault inside the handler ends the
    // process.
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &g_previous);
}

}  // namespace

bool EmuFaultTrap::addWindow(void* start, uint64_t length, EmuCard* card, unsigned bar)
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    install();
    for (Window& window : g_windows) {
        if (window.start.load(std::memory_order_relaxed) == 0) {
            window.end.store(reinterpret_cast<uintptr_t>(start) + length, std::memory_order_relaxed);
            window.card.store(card, std::memory_order_relaxed);
            window.bar.store(bar, std::memory_order_relaxed);
            window.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_release);
            return true;
        }
    }
    return false;
}

void EmuFaultTrap::removeWindows(void* start, uint64_t length)
{
    std::lock_guard<std::mutex> lock(g_tableMutex);
    const uintptr_t first = reinterpret_cast<uintptr_t>(start);
    const uintptr_t last = first + length;
    for (Window& window : g_windows) {
        const uintptr_t windowStart = window.start.load(std::memory_order_relaxed);
        // Both ranges exclude their end: removing from 0x2000 leaves a window 0x1000 to 0x2000
        // alone. A partial overlap drops the whole window.
        if (windowStart != 0 && windowStart < last && first < window.end.load(std::memory_order_relaxed)) {
            window.start.store(0, std::memory_order_release);
        }
    }
}

}  // namespace varek::emu
