#include "ring/ContiguousSegment.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cstdio>
#include <utility>

namespace varek {

std::unique_ptr<ContiguousSegment> ContiguousSegment::allocate(std::uint64_t size, const std::string& name)
{
    UniqueFd fd(::open(CMEM_DEVICE, O_RDWR));
    if (!fd.valid()) {
        return nullptr;
    }
    CmemRequest request;
    // A longer name is cut to 43 characters plus the NUL.
    std::snprintf(request.name, sizeof request.name, "%s", name.c_str());
    request.size = size;
    request.word32 = 0;
    request.word40 = 4;
    request.word52 = 0;
    if (::ioctl(fd.get(), CMEM_RCC_GET, &request) != 0) {
        return nullptr;
    }
    // The physical address filled in by the allocation request is the mapping's file offset, so
    // that request must come first.
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(),
                           static_cast<off_t>(request.physicalAddress));
    if (mapping != MAP_FAILED) {
        request.userAddress = reinterpret_cast<std::uintptr_t>(mapping);
        if (::ioctl(fd.get(), CMEM_RCC_SETUADDR, &request) == 0) {
            return std::make_unique<ContiguousSegment>(static_cast<char*>(mapping), std::move(fd), request);
        }
        ::munmap(mapping, size);
    }
    // The segment was granted but cannot be used: give it back before the caller falls back.
    ::ioctl(fd.get(), CMEM_RCC_FREE, &request.handle);
    return nullptr;
}

ContiguousSegment::ContiguousSegment(char* mapping, UniqueFd fd, const CmemRequest& request)
    : RingMemory(mapping, request.size, Fill::KernelCopy)
    , m_fd(std::move(fd))
    , m_request(request)
{
}

// The body runs before m_fd is destroyed, so the free request still has an open descriptor.
ContiguousSegment::~ContiguousSegment()
{
    ::munmap(data(), size());
    ::ioctl(m_fd.get(), CMEM_RCC_FREE, &m_request.handle);
}

}  // namespace varek
