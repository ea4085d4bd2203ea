#pragma once

#include <cstdint>
#include <span>

namespace varek {

// Owner of the memory behind a ring: heap memory (HeapMemory) or a contiguous segment of the
// contiguous-memory driver (ContiguousSegment). The bytes stay where they are for the owner's
// life; a ByteRing works on them and must not outlive the owner.
class RingMemory {
public:
    virtual ~RingMemory() = default;
    RingMemory(const RingMemory&) = delete;
    RingMemory& operator=(const RingMemory&) = delete;

    char* data() const { return m_data; }
    std::uint64_t size() const { return m_size; }
    std::span<char> bytes() const { return {m_data, m_size}; }

    // Sets every byte to value, touching every page, through the kernel's copy routine.
    void fill(unsigned char value);

protected:
    RingMemory(char* data, std::uint64_t size)
        : m_data(data)
        , m_size(size)
    {
    }

private:
    char* const m_data;
    const std::uint64_t m_size;
};

}  // namespace varek
