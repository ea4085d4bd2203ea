#pragma once
// Writing whole buffers to the recording's files, and syncing what was written.

#include <cstdint>
#include <optional>

namespace varek {

// Writes all n bytes, at offset or (without one) at the file's position, or returns the errno of
// the first failure (0 on success); `written` says how many went out before it.
int writeAll(int fd, const char* bytes, std::uint64_t n, std::uint64_t& written,
             std::optional<std::uint64_t> offset = std::nullopt);

// Syncs the data of fd (-1: none) if something was written since the last sync, as `written`
// says, and clears it; 0, or the errno of the failed sync.
int syncWritten(int fd, bool& written);

}  // namespace varek
