#include "RingMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "UniqueFd.h"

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

// The ring's bytes are written and read almost only by the kernel: receives copy into it, sends
// and file writes copy out of it. Where a hypervisor keeps the kernel's page tables apart from the
// program's, a fill by stores leaves the kernel's view of every page cold, and the first lap over
// a ring of ordinary pages then costs the sender several microseconds a page (measured: 1.5 s per
// GB against 0.23 s on later laps). Copying the fill in with the kernel warms the view that will
// be used, at the same cost as the stores. Whatever the kernel does not copy is stored here.
void RingMemory::fill(unsigned char value)
{
    std::uint64_t done = 0;
    const UniqueFd pattern = patternFile(value);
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
