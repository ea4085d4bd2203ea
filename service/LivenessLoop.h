#pragma once
// Tells the service manager that vorqid is alive, and once stopping that the stop may take longer,
// whenever the service has moved on since the last look: a stuck service gets no ping and the
// watchdog restarts it, a long drain is not cut short. Runs on the main thread.

#include "service/DaqService.h"
#include "service/SystemdNotifier.h"

#include <chrono>
#include <functional>

namespace varek::service {

class LivenessLoop {
public:
    // How often the loop looks whether the service moved on; at most half the watchdog's
    // interval, so that a ping is never late.
    static constexpr std::chrono::seconds PERIOD{1};
    // While a drain at shutdown moves on, the manager waits this much longer than its stop timeout.
    static constexpr std::chrono::seconds DRAIN_GRACE{30};

    LivenessLoop(DaqService& service, SystemdNotifier& notifier);

    // Returns once finished() says so; finished() bounds each turn by waiting a while itself.
    void runUntil(bool stopping, const std::function<bool()>& finished);

private:
    DaqService& m_service;
    SystemdNotifier& m_notifier;
};

}  // namespace varek::service
