#include "service/SystemdNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace varek::service {

SystemdNotifier::SystemdNotifier()
    : m_active(std::getenv("NOTIFY_SOCKET") != nullptr)
{
    std::uint64_t usec = 0;
    // Also checks that the watchdog is meant for this process (WATCHDOG_PID).
    if (m_active && sd_watchdog_enabled(0, &usec) > 0) {
        m_watchdog = std::chrono::microseconds(usec);
    }
}

void SystemdNotifier::ready(const std::string& status)
{
    send("READY=1\nSTATUS=" + status);
}

void SystemdNotifier::stopping()
{
    send("STOPPING=1\nSTATUS=draining");
}

void SystemdNotifier::alive()
{
    if (m_watchdog.count() > 0) {
        send("WATCHDOG=1");
    }
}

void SystemdNotifier::extendTimeout(std::chrono::microseconds more)
{
    send("EXTEND_TIMEOUT_USEC=" + std::to_string(more.count()));
}

void SystemdNotifier::send(const std::string& state)
{
    if (!m_active) {
        return;
    }
    const int sent = sd_notify(0, state.c_str());
    // A manager that cannot be told would stop or kill a healthy daemon: said once, on the
    // first failure, so that a journal full of it does not hide the rest.
    if (sent < 0 && !m_warned) {
        m_warned = true;
        std::cerr << "### vorqid: cannot notify the service manager: " << std::strerror(-sent) << std::endl;
    }
}

}  // namespace varek::service
