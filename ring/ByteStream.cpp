/*
 * Joins a block of memory to a ring over it and makes the producer and reader handles, each built
 * from the ring, the stream and, for readers, an index. Status calls go straight to the ring. The
 * stream itself keeps only a tally of returned bytes, filled by returned() and emptied by
 * takeReturned().
 */
#include "ring/ByteStream.h"

#include "ring/StreamProducer.h"
#include "ring/StreamReader.h"

namespace varek {

namespace {

std::span<char> bytesOf(const RingMemory* memory)
{
    return memory != nullptr ? memory->bytes() : std::span<char>();
}

}  // namespace

// m_ring is built from m_memory because the move empties the parameter, so m_memory must be
// declared before m_ring.
ByteStream::ByteStream(std::unique_ptr<RingMemory> memory, int id)
    : m_memory(std::move(memory))
    , m_ring(bytesOf(m_memory.get()))
    , m_id(id)
{
}

StreamProducer ByteStream::producer()
{
    return StreamProducer(m_ring, *this);
}

std::optional<StreamReader> ByteStream::addReader()
{
    const int index = m_ring.addReader();
    if (index < 0) {
        return std::nullopt;
    }
    return StreamReader(m_ring, *this, index);
}

StreamReader ByteStream::firstReader()
{
    // Does not claim the index: the first addReader() still hands out reader 0.
    return StreamReader(m_ring, *this, 0);
}

void ByteStream::returned(std::uint64_t n)
{
    m_returned.fetch_add(n, std::memory_order_release);
}

std::uint64_t ByteStream::takeReturned()
{
    // Reading and clearing in one step loses no bytes added in between: after 300 and 200 this
    // gives 500, then 0.
    return m_returned.exchange(0, std::memory_order_acquire);
}

void ByteStream::wakeReaders()
{
    m_ring.wakeReaders();
}

std::uint64_t ByteStream::bytesReceived() const
{
    return m_ring.bytesReceived();
}

int ByteStream::wrapCount() const
{
    return m_ring.wrapCount();
}

std::uint64_t ByteStream::size() const
{
    return m_ring.size();
}

bool ByteStream::full() const
{
    return m_ring.full();
}

bool ByteStream::fullOccurred() const
{
    return m_ring.fullOccurred();
}

void ByteStream::resetFullOccurred()
{
    m_ring.resetFullOccurred();
}

bool ByteStream::takeFullOccurred()
{
    return m_ring.takeFullOccurred();
}

int ByteStream::fullHolder() const
{
    return m_ring.fullHolder();
}

std::uint64_t ByteStream::fullPercentage()
{
    return m_ring.fullPercentage();
}

std::uint64_t ByteStream::usedBytes()
{
    return m_ring.usedBytes();
}

void ByteStream::setByteLimit(std::uint64_t bytes)
{
    m_ring.setByteLimit(bytes);
}

}  // namespace varek
