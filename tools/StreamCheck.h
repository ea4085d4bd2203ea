#pragma once
// Verifies a received counter-pattern stream datagram by datagram: counts datagrams and bytes
// and finds gaps, late or repeated datagrams, corrupt content and oversized datagrams.
// Not thread-safe: one receiving thread feeds it and reads the result.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace varek::tools {

class StreamCheck {
public:
    struct Totals {
        std::uint64_t datagrams = 0;
        std::uint64_t bytes = 0;
        std::uint64_t empty = 0;
        std::uint64_t gaps = 0;
        std::uint64_t missing = 0;
        std::uint64_t reordered = 0;
        std::uint64_t corrupt = 0;
        std::uint64_t oversize = 0;
        std::uint64_t minDatagram = 0;
        std::uint64_t maxDatagram = 0;
        std::uint64_t next = 0;
    };

    // start: stream position of the first expected byte; maxDatagram: 0 for no size limit.
    StreamCheck(std::uint64_t start, std::uint64_t maxDatagram);

    void feed(std::span<const std::byte> datagram);

    // Feeds a coalesced train as the datagrams it carries: `segment` bytes each, the last one
    // possibly shorter. A segment of 0 (no coalescing) feeds the train as one datagram.
    void feedTrain(std::span<const std::byte> train, std::size_t segment);

    const Totals& totals() const { return m_totals; }

    // No gap, late, corrupt or oversized datagram so far.
    bool clean() const;

    // Whether the run passes: clean, and exactly `expected` bytes when expected is given,
    // otherwise at least one byte.
    bool passed(bool haveExpected, std::uint64_t expected) const;

    // One line of key=value pairs for scripts and tests.
    std::string summary(bool haveExpected, std::uint64_t expected, double seconds) const;

private:
    std::uint64_t m_maxDatagram;
    Totals m_totals;
};

}  // namespace varek::tools
