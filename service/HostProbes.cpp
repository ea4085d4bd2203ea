/*
 * Sets kernel limits against current use and gives the difference, held at 0 where use has passed
 * the limit. cgroupRoom does this for both memory and tasks, and availableMemory and threadRoom
 * then keep the smaller of its answer and a second figure. Results are a snapshot: nothing is
 * reserved, so the room can be gone by the time a run takes it.
 */
#include "service/HostProbes.h"

#include "card/TavlorCard.h"
#include "net/UniqueFd.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

namespace varek::service {

namespace {

namespace fs = std::filesystem;

constexpr const char* MEMINFO = "/proc/meminfo";
constexpr const char* CGROUP_ROOT = "/sys/fs/cgroup";

// A number read from a file of the kernel's ("max" and the like read as none).
std::optional<std::uint64_t> readNumber(const fs::path& path)
{
    // Extraction fails on a word such as "max" and on a file that did not open, so both give none.
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value) {
        return value;
    }
    return std::nullopt;
}

// The files of a cgroup controller that give its limit and what is used of it, in each version.
struct CgroupFiles {
    const char* limit;
    const char* used;
    const char* v1Controller;
    const char* v1Limit;
    const char* v1Used;
};

constexpr CgroupFiles MEMORY_FILES = {"memory.max", "memory.current", "memory", "memory.limit_in_bytes",
                                      "memory.usage_in_bytes"};
constexpr CgroupFiles PIDS_FILES = {"pids.max", "pids.current", "pids", "pids.max", "pids.current"};

// What is left below the limit of a cgroup controller: version 2 walks up from the process's
// group, whose every ancestor may set a limit; version 1 reads its group's limit.
std::optional<std::uint64_t> cgroupRoom(const CgroupFiles& files)
{
    std::ifstream groups("/proc/self/cgroup");
    std::optional<std::uint64_t> room;
    // Keeps the smallest room seen, and skips a level unless both of its numbers were read. With
    // 512 of which 200 are used, then a parent of 1024 with 900 used, the rooms are 312 and 124,
    // and 124 stays. Use above the limit gives 0, as the unsigned subtraction would wrap.
    auto take = [&room](std::optional<std::uint64_t> limit, std::optional<std::uint64_t> used) {
        if (limit && used) {
            const std::uint64_t left = *limit > *used ? *limit - *used : 0;
            room = room ? std::min(*room, left) : left;
        }
    };
    for (std::string line; std::getline(groups, line);) {
        // A line reads id:controllers:path. "0::/a/b" has no controllers, which marks version 2,
        // and its group becomes "a/b".
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // The leading slash must go: joining an absolute path to CGROUP_ROOT would replace the
        // root instead of extending it.
        const fs::path group = fs::path(line.substr(second + 1)).relative_path();
        if (controllers.empty()) {
            for (fs::path at = fs::path(CGROUP_ROOT) / group;; at = at.parent_path()) {
                take(readNumber(at / files.limit), readNumber(at / files.used));
                // The walk ends after the root itself has been read. The second test stops it at a
                // path that is its own parent, where it would otherwise loop for ever.
                if (at == CGROUP_ROOT || at == at.parent_path()) {
                    break;
                }
            }
        } else if (controllers == files.v1Controller) {
            const fs::path at = fs::path(CGROUP_ROOT) / files.v1Controller / group;
            take(readNumber(at / files.v1Limit), readNumber(at / files.v1Used));
        }
    }
    return room;
}

std::uint64_t openDescriptors()
{
    std::error_code error;
    std::uint64_t count = 0;
    // The iterator's own descriptor on the directory is listed too, so the count is one higher
    // than without this call.
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

// The threads this process runs now.
std::optional<std::uint64_t> ownThreads()
{
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key == "Threads:") {
            std::uint64_t count = 0;
            if (status >> count) {
                return count;
            }
            return std::nullopt;
        }
        // Drops the rest of the line, so that the next word read is again a key.
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> availableMemory()
{
    std::ifstream meminfo(MEMINFO);
    std::optional<std::uint64_t> available;
    for (std::string key; meminfo >> key;) {
        std::uint64_t kib = 0;
        meminfo >> kib;
        if (key == "MemAvailable:") {
            // The file counts in KiB: 2048 there becomes 2097152 bytes.
            available = kib * 1024;
            break;
        }
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    const std::optional<std::uint64_t> room = cgroupRoom(MEMORY_FILES);
    // The cgroup's room wins when it is smaller, or when it is the only figure known.
    if (room && (!available || *room < *available)) {
        available = room;
    }
    return available;
}

std::optional<ThreadRoom> threadRoom()
{
    // The tightest of the two limits: the user's processes (RLIMIT_NPROC, which counts every thread
    // of the user; this daemon's user runs little else, so its own threads stand for them) and the
    // tasks of its cgroup (pids.max, a unit's TasksMax).
    std::optional<ThreadRoom> room;
    if (const std::optional<std::uint64_t> pids = cgroupRoom(PIDS_FILES)) {
        room = ThreadRoom{*pids, "the cgroup's pids.max"};
    }
    rlimit limit{};
    const std::optional<std::uint64_t> own = ownThreads();
    if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && own) {
        const std::uint64_t left = limit.rlim_cur > *own ? limit.rlim_cur - *own : 0;
        // On a tie the cgroup stays the named limit. With 400 tasks left there and an RLIMIT_NPROC
        // of 1000 less 50 own threads, 400 is less than 950 and the cgroup is named.
        if (!room || left < room->room) {
            room = ThreadRoom{left, "RLIMIT_NPROC (" + std::to_string(limit.rlim_cur) + ")"};
        }
    }
    return room;
}

std::optional<DescriptorRoom> descriptorRoom(std::uint64_t reserve)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    // The reserve counts as if already open: a limit of 1024 with 30 open and 64 reserved leaves
    // 930.
    const std::uint64_t taken = openDescriptors() + reserve;
    return DescriptorRoom{limit.rlim_cur > taken ? limit.rlim_cur - taken : 0, limit.rlim_cur};
}

std::optional<std::uint64_t> freeSpace(const fs::path& place)
{
    struct statvfs info {};
    if (::statvfs(place.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // f_bavail counts blocks of f_frsize bytes and leaves out those kept for root. It is widened
    // first so that the product is computed in 64 bits.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

varek::Status checkBind(const varek::endpoint& address)
{
    const sockaddr* raw = address.sockaddr();
    // The probe socket lives only for this call, so success does not hold the port for the run.
    UniqueFd probe(::socket(raw->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const socklen_t length = raw->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (!probe.valid() || ::bind(probe.get(), raw, length) != 0) {
        return varek::unavailable(std::string("cannot bind ") + address.address() + ":" +
                                  std::to_string(address.port()) + ": " + std::strerror(errno));
    }
    return {};
}

int cardCount()
{
    try {
        return TavlorCard::number_of_devices();
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace varek::service
