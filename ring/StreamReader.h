#pragma once

#include "ring/ByteRing.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace varek {

class ByteStream;

// One consumer's way into a stream: its own reader of the ring (ByteRing's contract), whose
// position no one else moves. Made by ByteStream::addReader() before the consumer's thread runs;
// used by that thread only, except for the peeks marked "any thread", and never after the stream
// is gone.
class StreamReader {
public:
    // The reader's data from `skip` bytes past the read position (at most unread()) up to the write
    // position or the end of the memory, whichever comes first.
    std::span<char> readable(std::uint64_t skip = 0) const { return m_ring->readable(m_index, skip); }
    // The start of the span readable() gave.
    char* front() const { return m_ring->front(m_index); }
    // Done with n bytes from the read position (never more than the last readable() gave); what
    // this frees for the producer counts as returned to it.
    void release(std::uint64_t n);
    // All of the reader's data, wrapped or not.
    std::uint64_t unread() const { return m_ring->unread(m_index); }
    // Sleeps until more than `have` bytes are unread, the run changes or `until` passes; it may
    // return early, so the caller looks again.
    void waitForData(std::uint64_t have, std::chrono::steady_clock::time_point until) const
    {
        m_ring->waitForData(m_index, have, until);
    }
    // Any thread.
    bool hasData() const { return m_ring->hasData(m_index); }
    int index() const { return m_index; }

private:
    friend class ByteStream;
    StreamReader(ByteRing& ring, ByteStream& stream, int index)
        : m_ring(&ring)
        , m_stream(&stream)
        , m_index(index)
    {
    }

    ByteRing* m_ring;
    ByteStream* m_stream;
    int m_index;
};

}  // namespace varek
