/*
 * Keeps a queue of received counts with their times: sample() appends at the back, and arrivalOf()
 * drops passed samples from the front.
 */
#include "consumers/ArrivalHistory.h"

namespace varek {

void ArrivalHistory::sample(std::uint64_t received, Clock::time_point now)
{
    if (m_last && now - *m_last < m_interval) {
        return;
    }
    m_last = now;
    if (!m_samples.empty() && m_samples.back().received == received) {
        return;
    }
    m_samples.push_back({received, now});
    if (m_samples.size() <= MAX_SAMPLES) {
        return;
    }
    // Dropping a sample moves the bound of the bytes before it to a later one: still a bound.
    std::deque<Sample> thinned;
    // Runs at 1025 samples, so indices 0, 2, up to 1024 stay: 513 of them, the newest included.
    for (std::size_t i = 0; i < m_samples.size(); i += 2) {
        thinned.push_back(m_samples[i]);
    }
    if (thinned.back().received != m_samples.back().received) {
        thinned.push_back(m_samples.back());
    }
    m_samples.swap(thinned);
    m_interval *= 2;
}

std::optional<ArrivalHistory::Clock::time_point> ArrivalHistory::arrivalOf(std::uint64_t offset)
{
    // Byte 100 is the 101st, so a sample of 100 received does not cover it yet.
    while (!m_samples.empty() && m_samples.front().received <= offset) {
        m_samples.pop_front();
    }
    if (m_samples.empty()) {
        m_interval = INTERVAL;
        return std::nullopt;
    }
    return m_samples.front().at;
}

}  // namespace varek
