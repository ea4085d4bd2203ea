/*
 * Carries a buffer through short and interrupted writes, and syncs a descriptor only when it has
 * unsynced writes.
 */
#include "consumers/WriteAll.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace varek {

int writeAll(int fd, const char* bytes, std::uint64_t n, std::uint64_t& written, std::optional<std::uint64_t> offset)
{
    written = 0;
    while (written < n) {
        const ssize_t done = offset ? ::pwrite(fd, bytes + written, n - written, static_cast<off_t>(*offset + written))
                                    : ::write(fd, bytes + written, n - written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0) {
            return errno;
        }
        // Zero sets no errno, and retrying could loop forever, so it is reported as a full disk.
        if (done == 0) {
            return ENOSPC;
        }
        written += static_cast<std::uint64_t>(done);
    }
    return 0;
}

int syncWritten(int fd, bool& written)
{
    if (!written) {
        return 0;
    }
    // Cleared before the sync, so a failed one is not repeated by the next call.
    written = false;
    return fd >= 0 && ::fdatasync(fd) != 0 ? errno : 0;
}

}  // namespace varek
