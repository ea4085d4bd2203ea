#pragma once
// Installs the handler that asks a program to stop on SIGINT and SIGTERM. Call it from the main
// thread before other threads start.

namespace varek {

// Runs handler on SIGINT and SIGTERM. The handler may only store to lock-free atomics. The
// handler is installed without SA_RESTART, so a blocking call returns EINTR and its caller gets
// to look at the flag the handler set.
void installSignalHandler(void (*handler)(int));

// For a program whose only answer to SIGINT and SIGTERM is to stop: installs a handler that
// records the signal, which stopRequested() then reports to the program's loops.
void installStopHandler();
bool stopRequested();

}  // namespace varek
