#include "emu/EmuCmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "emu/EmuLibc.h"

namespace varek::emu {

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
    uint8_t* memory = nullptr;
    const int made = makeMemory(size, memory);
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
    m_segments.push_back(std::make_shared<EmuSegment>(memory, physical, size, handle, name));
    setField(record, PHYSICAL, &physical, sizeof(physical));
    setField(record, HANDLE, &handle, sizeof(handle));
    return 0;
}

// The driver hands out memory it already holds, and a card writes into it at no cost to the
// host. So every page is allocated here, on huge pages where the system gives them, as the heap's
// rings are: a program that maps a segment then pays what it pays for a heap ring, where
// ordinary pages made every first touch and every miss of the address cache cost several times
// more (on some virtual machines several microseconds a page). The program's mappings are this
// memory itself, so the card's writes and the program's reads meet in one place, as they do in
// physical memory. 0 or an errno value.
int EmuCmem::makeMemory(uint64_t size, uint8_t*& memory)
{
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t length = (size + page - 1) & ~(page - 1);
    // Room to start on a huge page boundary, which the kernel needs to back the memory with huge pages.
    void* reserved =
        EmuLibc::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) {
        return ENOMEM;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(reserved);
    const uintptr_t aligned = (base + HUGE_PAGE - 1) & ~uintptr_t{HUGE_PAGE - 1};
    if (aligned != base) {
        EmuLibc::munmap(reserved, aligned - base);
    }
    EmuLibc::munmap(reinterpret_cast<void*>(aligned + length), base + HUGE_PAGE - aligned);
    memory = reinterpret_cast<uint8_t*>(aligned);
    // Advice only: without transparent huge pages the segment is on ordinary pages.
    ::madvise(memory, length, MADV_HUGEPAGE);
    if (::madvise(memory, length, MADV_POPULATE_WRITE) != 0) {
        const int error = errno;
        if (error != EINVAL) {
            EmuLibc::munmap(memory, length);
            return ENOMEM;
        }
        // A kernel without populating advice: every page faulted in for writing, as the card writes.
        for (uint64_t offset = 0; offset < length; offset += page) {
            reinterpret_cast<volatile uint8_t*>(memory)[offset] = 0;
        }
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
        if (mapping.address == address && mapping.segment->handle == handle) {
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

// The segment's memory is the mapping, so a program sees at once every page, as a driver mapping
// its memory shows them. A fixed address elsewhere cannot be honoured, and an offset must start a
// page, as for any mapping.
void* EmuCmem::mapLocked(const std::shared_ptr<EmuSegment>& segment, void* address, size_t length, int flags,
                         uint64_t offset)
{
    uint8_t* const mapping = segment->memory + offset;
    const bool fixed = (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) != 0;
    if (length == 0 || offset % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) != 0 || (fixed && address != mapping)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    m_mappings.push_back({reinterpret_cast<uintptr_t>(mapping), length, segment});
    return mapping;
}

void* EmuCmem::map(void* address, size_t length, [[maybe_unused]] int protection, int flags, off_t physical)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t start = static_cast<uint64_t>(physical);
    for (const std::shared_ptr<EmuSegment>& segment : m_segments) {
        if (start >= segment->physical && length <= segment->size &&
            start - segment->physical <= segment->size - length) {
            return mapLocked(segment, address, length, flags, start - segment->physical);
        }
    }
    errno = EINVAL;
    return MAP_FAILED;
}

bool EmuCmem::unmap(void* address, size_t length, int& result)
{
    // Declared before the lock: a freed segment's last mapping gives its memory back after it.
    std::vector<std::shared_ptr<EmuSegment>> released;
    std::lock_guard<std::mutex> lock(m_mutex);
    const uintptr_t first = reinterpret_cast<uintptr_t>(address);
    // Two mappings of one range share one address: a munmap that names a mapping exactly gives
    // back that one alone, any other range every mapping it touches.
    const auto named = std::find_if(m_mappings.begin(), m_mappings.end(), [&](const Mapping& mapping) {
        return mapping.address == first && mapping.length == length;
    });
    if (named != m_mappings.end()) {
        released.push_back(std::move(named->segment));
        m_mappings.erase(named);
        result = 0;
        return true;
    }
    bool found = false;
    for (auto it = m_mappings.begin(); it != m_mappings.end();) {
        if (it->address < first + length && first < it->address + it->length) {
            released.push_back(std::move(it->segment));
            it = m_mappings.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    // The memory stays with its segment until the last mapping and the handle are gone.
    if (found) {
        result = 0;
    }
    return found;
}

std::shared_ptr<EmuSegment> EmuCmem::find(uint64_t bus, uint64_t length, uint8_t*& pointer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<EmuSegment>& segment : m_segments) {
        if (bus >= segment->physical && length <= segment->size && bus - segment->physical <= segment->size - length) {
            pointer = segment->memory + (bus - segment->physical);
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

}  // namespace varek::emu
