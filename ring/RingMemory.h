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

    // Sets every byte to value, touching every page the way the owner chose.
    void fill(unsigned char value);

protected:
    // How fill() touches the pages. The ring's bytes are written and read almost only by the
    // kernel: receives copy into it, sends and file writes copy out of it. Where a hypervisor keeps
    // the kernel's page tables apart from the program's, a fill by stores leaves the kernel's view
    // of every page cold, and the first lap over a ring of ordinary 4 KiB pages then costs the
    // sender several microseconds a page (measured: 1.5 s per GB against 0.23 s on later laps).
    // Copying the fill in with the kernel warms the view that will be used. Memory on huge pages
    // has a few hundred pages per GiB to warm, and stores fill it fastest.
    enum class Fill { Stores, KernelCopy };

    RingMemory(char* data, std::uint64_t size, Fill fill)
        : m_data(data)
        , m_size(size)
        , m_fill(fill)
    {
    }

private:
    char* const m_data;
    const std::uint64_t m_size;
    const Fill m_fill;
};

}  // namespace varek
