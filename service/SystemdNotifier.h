#pragma once
// Tells the service manager how vorqid is doing, through its notification socket: ready once it
// listens, stopping at shutdown, alive for the watchdog, and a later stop deadline while a drain
// still moves. Started by anything else (no NOTIFY_SOCKET), every call does nothing. Used from
// the main thread only.

#include <chrono>
#include <string>

namespace varek::service {

class SystemdNotifier {
public:
    // Reads the manager's settings (NOTIFY_SOCKET, WATCHDOG_USEC) from the environment.
    SystemdNotifier();

    // Whether a service manager listens.
    bool active() const { return m_active; }
    // How often the manager wants a sign of life; zero without a watchdog.
    std::chrono::microseconds watchdogInterval() const { return m_watchdog; }

    // The service takes calls; status is the line the manager shows for it.
    void ready(const std::string& status);
    void stopping();
    void alive();
    // The stop may take `more` from now on; said again while it goes on.
    void extendTimeout(std::chrono::microseconds more);

private:
    void send(const std::string& state);

    bool m_active = false;
    std::chrono::microseconds m_watchdog{0};
    bool m_warned = false;
};

}  // namespace varek::service
