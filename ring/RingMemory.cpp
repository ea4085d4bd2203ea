#include "ring/RingMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "net/UniqueFd.h"

namespace varek {

namespace {

constexpr std::uint64_t FILL_CHUNK = 65536;

// A memory file holding FILL_CHUNK bytes of value; invalid if that cannot be made.
UniqueFd patternFile(unsigned char value)
{
    UniqueFd file(::memfd_create("ring-fill", MFD_CLOEXEC));
    const std::vector<char> pattern(FILL_CHUNK, static_cast<char>(value));
    std::uint64_t written = 0;
    while (file.valid() && written < FILL_CHUNK) {
        const ssize_t n = ::write(file.get(), pattern.data() + written, FILL_CHUNK - written);
        if (n <= 0) {
            file.reset();
        } else {
            written += static_cast<std::uint64_t>(n);
        }
    }
    return file;
}

}  // namespace

// Whatever the kernel does not copy is stored here.
void RingMemory::fill(unsigned char value)
{
    std::uint64_t done = 0;
    const UniqueFd pattern = m_fill == Fill::KernelCopy ? patternFile(value) : UniqueFd();
    while (pattern.valid() && done < m_size) {
        const ssize_t n = ::pread(pattern.get(), m_data + done, std::min(FILL_CHUNK, m_size - done), 0);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::uint64_t>(n);
    }
    std::memset(m_data + done, value, m_size - done);
}

}  // namespace varek
