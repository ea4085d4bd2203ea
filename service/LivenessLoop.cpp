/*
 * Pings the service manager when the service's progress mark has changed since the last look. The
 * loop has no sleep of its own: finished() is called on every turn and sets the pace, while the
 * due time decides when to look.
 */
#include "service/LivenessLoop.h"

#include <algorithm>
#include <cstdint>

namespace varek::service {

LivenessLoop::LivenessLoop(DaqService& service, SystemdNotifier& notifier)
    : m_service(service)
    , m_notifier(notifier)
{
}

void LivenessLoop::runUntil(bool stopping, const std::function<bool()>& finished)
{
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(PERIOD);
    if (m_notifier.watchdogInterval().count() > 0) {
        // A watchdog interval of 1.5 s gives a look every 0.75 s; one of 10 s leaves PERIOD in
        // force.
        period = std::min<std::chrono::steady_clock::duration>(period, m_notifier.watchdogInterval() / 2);
    }
    std::uint64_t mark = m_service.progressMark();
    auto due = std::chrono::steady_clock::now() + period;
    while (!finished()) {
        if (!m_notifier.active() || std::chrono::steady_clock::now() < due) {
            continue;
        }
        due += period;
        const std::uint64_t now = m_service.progressMark();
        if (now == mark) {
            continue;
        }
        mark = now;
        m_notifier.alive();
        if (stopping) {
            m_notifier.extendTimeout(DRAIN_GRACE);
        }
    }
}

}  // namespace varek::service
