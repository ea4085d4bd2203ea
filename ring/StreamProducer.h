#pragma once

#include "ring/ByteRing.h"

#include <cstdint>

namespace varek {

class ByteStream;

// The producer's way into a stream: the producer side of its ring (ByteRing's contract) and the
// space its readers have given back. Made by ByteStream::producer() for the source; used by the
// source's thread only (NOT safe for several producers), and never after the stream is gone.
class StreamProducer {
public:
    ByteRing::Writable writable(std::uint64_t max) const { return m_ring->writable(max); }
    std::uint64_t publish(std::uint64_t n) { return m_ring->publish(n); }
    bool publishWhole(std::uint64_t n) { return m_ring->publishWhole(n); }
    bool publishWritten(std::uint64_t n) { return m_ring->publishWritten(n); }
    bool fullCheck(std::uint64_t proposedOffset) { return m_ring->fullCheck(proposedOffset); }
    bool accepting() const { return m_ring->accepting(); }
    bool limitReached() const { return m_ring->limitReached(); }
    bool full() const { return m_ring->full(); }
    // Whether any reader still holds data: the producer has not got all its space back.
    bool holdsData() const { return m_ring->holdsData(); }
    std::uint64_t margin() const { return m_ring->margin(); }
    // The space the readers have returned since the last call, for a producer that hands it on
    // (a card that must be told where it may write).
    std::uint64_t takeReturned();

private:
    friend class ByteStream;
    StreamProducer(ByteRing& ring, ByteStream& stream)
        : m_ring(&ring)
        , m_stream(&stream)
    {
    }

    ByteRing* m_ring;
    ByteStream* m_stream;
};

}  // namespace varek
