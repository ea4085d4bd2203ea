#pragma once
// When the bytes of a stream arrived, roughly: samples of the stream's bytes received, about one
// a second, from which the arrival of any byte not yet passed is bounded from below. The memory is
// bounded: past MAX_SAMPLES the samples thin out to every other one and the interval doubles, so
// that they stay evenly spread, coarser but still a bound; once every sample is passed, the
// interval is one second again. One thread only: the consumer's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace varek {

class ArrivalHistory {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds INTERVAL{1};
    static constexpr std::size_t MAX_SAMPLES = 1024;

    // The stream had received `received` bytes at `now`; kept when the interval has passed since
    // the last sample kept.
    void sample(std::uint64_t received, Clock::time_point now);
    // A time by which stream byte `offset` had arrived, the latest the samples tell; none when it
    // came after the last sample. Forgets the samples before it: the offsets asked never go back.
    std::optional<Clock::time_point> arrivalOf(std::uint64_t offset);

private:
    struct Sample {
        std::uint64_t received = 0;
        Clock::time_point at;
    };
    std::deque<Sample> m_samples;
    std::optional<Clock::time_point> m_last;
    Clock::duration m_interval = INTERVAL;
};

}  // namespace varek
