#pragma once

#include "receivers/VarekReceiver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

namespace varek::test {

// A receiver whose producer is the test thread: it writes and publishes through the stream's
// producer handle as a receiver thread would. Its own thread is never started.
class FedReceiver : public VarekReceiver {
public:
    FedReceiver(unsigned long size, int id, std::ostream& log)
        : VarekReceiver(size, id, log)
        , m_base(data())
    {
    }

    // Writes n bytes at the write offset (going on at the start of the ring) and publishes them.
    // False, with nothing published, when they would leave less than the margin free: the ring
    // would become full and take nothing more.
    bool feed(const char* bytes, std::uint64_t n)
    {
        const ByteRing::Writable space = producer().writable(std::numeric_limits<std::uint64_t>::max());
        if (space.size() < n + producer().margin()) {
            return false;
        }
        const std::uint64_t first = std::min<std::uint64_t>(n, space.first.size());
        std::memcpy(space.first.data(), bytes, first);
        std::memcpy(space.second.data(), bytes + first, n - first);
        return producer().publish(n) == n;
    }
    // Moves both offsets of an empty ring on to offset, feeding filler and taking it back out.
    void skipTo(std::uint64_t offset)
    {
        const std::string filler(producer().margin(), 'f');
        for (std::uint64_t moved = 0; moved < offset;) {
            const std::uint64_t step = std::min<std::uint64_t>(filler.size(), offset - moved);
            feed(filler.data(), step);
            stream()->firstReader().release(step);
            moved += step;
        }
    }
    std::uint64_t readOffset() const { return static_cast<std::uint64_t>(data() - m_base); }

private:
    const char* const m_base;
};

}  // namespace varek::test
