#pragma once

#include "ring/CmemRequest.h"
#include "ring/RingMemory.h"
#include "net/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <string>

namespace varek {

// Ring memory that is one physically contiguous segment of the contiguous-memory driver, mapped
// into this process, so that a card can write into it by DMA at physical addresses. Allocated
// before any thread uses it and released after the last one has stopped; main thread only.
class ContiguousSegment final : public RingMemory {
public:
    // Asks the driver for a segment of size bytes named name, maps it and registers the mapping.
    // Null when the driver is absent or any step fails; what the driver granted is given back.
    static std::unique_ptr<ContiguousSegment> allocate(std::uint64_t size, const std::string& name);
    // Takes over a segment that is mapped at mapping and registered with the driver through fd.
    ContiguousSegment(char* mapping, UniqueFd fd, const CmemRequest& request);
    // Unmaps the segment and frees it with the handle the driver returned.
    ~ContiguousSegment() override;

    // Physical address of the first byte, and one past the last.
    std::uint64_t physicalStart() const { return m_request.physicalAddress; }
    std::uint64_t physicalEnd() const { return m_request.physicalAddress + size(); }
    std::uint32_t handle() const { return m_request.handle; }

private:
    UniqueFd m_fd;
    // The record exchanged with the driver, kept for the segment's life: the free request names
    // the segment by the address of its handle field.
    CmemRequest m_request;
};

}  // namespace varek
