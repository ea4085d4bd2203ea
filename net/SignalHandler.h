#pragma once
// Installs the handlers that ask a program to stop on SIGINT and SIGTERM, and ignores the signals
// whose failed call says enough. Call them from the main thread before other threads start.

#include <initializer_list>

namespace varek {

// What a blocking call does in the thread that takes a stop signal. A program that blocks in calls
// of its own wants them back with EINTR, so that it looks at the flag the handler set; a program
// whose threads block inside libraries that do not all retry wants them carried on, and looks at
// the flag by itself.
enum class BlockingCalls { interrupted, restarted };

// Runs handler on SIGINT and SIGTERM. The handler may only store to lock-free atomics.
void installSignalHandler(void (*handler)(int), BlockingCalls calls = BlockingCalls::interrupted);

// For a program whose only answer to SIGINT and SIGTERM is to stop: installs a handler that
// records the signal, which stopRequested() then reports to the program's loops.
void installStopHandler(BlockingCalls calls = BlockingCalls::interrupted);
bool stopRequested();

// Signals whose default would end the program where the call that raised them fails anyway and
// says why: SIGPIPE (EPIPE) or SIGXFSZ (EFBIG).
void ignoreSignals(std::initializer_list<int> numbers);

}  // namespace varek
