#pragma once
// What this host has free right now for a run, read from the kernel: memory (MemAvailable and
// the cgroup's limit), threads (RLIMIT_NPROC and the cgroup's pids.max), descriptors, the free
// space below a directory, whether a UDP address can be bound, and the cards present. Each call
// reads afresh; any thread.

#include "net/Status.h"
#include "net/endpoint.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace varek::service {

// The memory a run may take: MemAvailable, or less where a cgroup's limit is nearer; none when
// neither can be read.
std::optional<std::uint64_t> availableMemory();

// The threads a run may still start, and the name of the limit that sets it ("the cgroup's
// pids.max", "RLIMIT_NPROC (N)"); none when no limit applies.
struct ThreadRoom {
    std::uint64_t room = 0;
    std::string limit;
};
std::optional<ThreadRoom> threadRoom();

// The descriptors this process may still open, and its limit; none for no limit.
struct DescriptorRoom {
    std::uint64_t free = 0;
    std::uint64_t limit = 0;
};
std::optional<DescriptorRoom> descriptorRoom(std::uint64_t reserve);

// The bytes an unprivileged writer may still put below `place`, or none when it cannot be told.
std::optional<std::uint64_t> freeSpace(const std::filesystem::path& place);

// Unavailable, with the system's reason, when a UDP socket could not be bound to the address now.
varek::Status checkBind(const varek::endpoint& address);

// The cards the driver offers; 0 when it cannot tell.
int cardCount();

}  // namespace varek::service
