#include "EmuCmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "EmuLibc.h"

namespace emu {

namespace {

// Record fields the driver reads and writes.
constexpr size_t PHYSICAL = 0;
constexpr size_t USER_ADDRESS = 8;
constexpr size_t SIZE = 24;
constexpr size_t HANDLE = 48;
constexpr size_t NAME = 60;
constexpr size_t NAME_LENGTH = 44;

uint64_t field64(const uint8_t* record, size_t offset)
{
    uint64_t value = 0;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

void setField(uint8_t* record, size_t offset, const void* value, size_t size)
{
    std::memcpy(record + offset, value, size);
}

int fail(int error)
{
    errno = error;
    return -1;
}

}  // namespace

int EmuCmem::allocate(uint8_t* record)
{
    const uint64_t size = field64(record, SIZE);
    char name[NAME_LENGTH + 1] = {};
    std::memcpy(name, record + NAME, NAME_LENGTH);
    if (size == 0) {
        return fail(EINVAL);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (size > m_capacity - m_used || m_used > m_capacity) {
            return fail(ENOMEM);
        }
        // Held for this request while its memory is made, outside the lock: the card's engine
        // looks up segments meanwhile.
        m_used += size;
    }
    int memfd = -1;
    uint8_t* alias = nullptr;
    const int made = makeMemory(size, name[0] != '\0' ? name : "cmem", memfd, alias);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (made != 0) {
        m_used -= size;
        return fail(made);
    }
    // An odd multiple of the alignment: aligned to it, and to nothing larger.
    uint64_t physical = (m_nextPhysical + m_align - 1) & ~(m_align - 1);
    physical += (physical & m_align) == 0 ? m_align : 0;
    m_nextPhysical = physical + size;
    const uint32_t handle = m_nextHandle++;
    m_segments.push_back(std::make_shared<EmuSegment>(memfd, alias, physical, size, handle, name));
    setField(record, PHYSICAL, &physical, sizeof(physical));
    setField(record, HANDLE, &handle, sizeof(handle));
    return 0;
}

// The driver hands out memory it already holds, and a card writes into it at no cost to the
// host. So every page is allocated here and written once through the card's view: where a fresh
// mapping's first touch of a page is slow (on some virtual machines several microseconds a page),
// that cost is paid at allocation rather than by the card's engine during the first lap, where it
// would take processor time from the program under test. 0 or an errno value.
int EmuCmem::makeMemory(uint64_t size, const char* name, int& memfd, uint8_t*& alias)
{
    memfd = memfd_create(name, MFD_CLOEXEC);
    if (memfd < 0) {
        return errno;
    }
    if (ftruncate(memfd, static_cast<off_t>(size)) != 0 || fallocate(memfd, 0, 0, static_cast<off_t>(size)) != 0) {
        EmuLibc::close(memfd);
        return ENOMEM;
    }
    // No MAP_POPULATE: the write below faults every page in, for writing, which is what the card does.
    void* view = EmuLibc::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (view == MAP_FAILED) {
        EmuLibc::close(memfd);
        return ENOMEM;
    }
    alias = static_cast<uint8_t*>(view);
    const long page = sysconf(_SC_PAGESIZE);
    for (uint64_t offset = 0; offset < size; offset += static_cast<uint64_t>(page)) {
        reinterpret_cast<volatile uint8_t*>(alias)[offset] = 0;
    }
    return 0;
}

int EmuCmem::registerUserAddress(const uint8_t* record)
{
    const uint64_t address = field64(record, USER_ADDRESS);
    uint32_t handle = 0;
    std::memcpy(&handle, record + HANDLE, sizeof(handle));
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Mapping& mapping : m_mappings) {
        if (mapping.address == address && mapping.handle == handle) {
            return 0;
        }
    }
    return fail(EINVAL);
}

int EmuCmem::free(uint32_t handle)
{
    std::shared_ptr<EmuSegment> released;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_segments.begin(); it != m_segments.end(); ++it) {
        if ((*it)->handle == handle) {
            released = *it;
            m_used -= released->size;
            m_segments.erase(it);
            return 0;
        }
    }
    return fail(EINVAL);
}

void* EmuCmem::map(void* address, size_t length, int protection, int flags, off_t physical)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t start = static_cast<uint64_t>(physical);
    for (const std::shared_ptr<EmuSegment>& segment : m_segments) {
        if (start >= segment->physical && length <= segment->size &&
            start - segment->physical <= segment->size - length) {
            // Every page of the segment is mapped at once, as a driver mapping its memory does.
            void* mapping = EmuLibc::mmap(address, length, protection, flags | MAP_POPULATE, segment->memfd,
                                          static_cast<off_t>(start - segment->physical));
            if (mapping != MAP_FAILED) {
                m_mappings.push_back({reinterpret_cast<uintptr_t>(mapping), length, segment->handle});
            }
            return mapping;
        }
    }
    errno = EINVAL;
    return MAP_FAILED;
}

bool EmuCmem::unmap(void* address, size_t length, int& result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uintptr_t first = reinterpret_cast<uintptr_t>(address);
    bool found = false;
    for (auto it = m_mappings.begin(); it != m_mappings.end();) {
        if (it->address < first + length && first < it->address + it->length) {
            it = m_mappings.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    if (found) {
        result = EmuLibc::munmap(address, length);
    }
    return found;
}

std::shared_ptr<EmuSegment> EmuCmem::find(uint64_t bus, uint64_t length, uint8_t*& pointer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<EmuSegment>& segment : m_segments) {
        if (bus >= segment->physical && length <= segment->size && bus - segment->physical <= segment->size - length) {
            pointer = segment->alias + (bus - segment->physical);
            return segment;
        }
    }
    pointer = nullptr;
    return nullptr;
}

void EmuCmem::configure(uint64_t capacity, uint64_t align)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_capacity = capacity;
    // Anything but a power of two from 8 bytes on keeps the previous alignment.
    if (align >= 8 && (align & (align - 1)) == 0) {
        m_align = align;
    }
}

int EmuCmem::segments()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_segments.size());
}

std::vector<std::string> EmuCmem::names()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> result;
    for (const std::shared_ptr<EmuSegment>& segment : m_segments) {
        result.push_back(segment->name);
    }
    return result;
}

int EmuCmem::mappings()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_mappings.size());
}

}  // namespace emu
