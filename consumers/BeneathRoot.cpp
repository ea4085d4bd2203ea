/*
 * Opens files and makes directories relative to a root descriptor that the caller holds.
 * openBeneath() gives the whole path to openat2, whose resolve flags refuse links and ways out,
 * and walks one directory at a time with openat where the kernel lacks that call. The other two
 * path functions build on it, and a process-wide flag remembers which way to take.
 */
#include "consumers/BeneathRoot.h"

#include "net/UniqueFd.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace varek {

namespace {

constexpr mode_t DIRECTORY_MODE = 0750;
constexpr std::size_t GROUP_BUFFER = 16384;

// Whether the kernel has openat2 (cleared at the first ENOSYS, or by the test hook).
std::atomic<bool> g_openat2{true};

}  // namespace

int openBeneath(int root, const std::filesystem::path& relative, const std::string& name, int flags, mode_t mode)
{
    const std::filesystem::path path = relative.empty() ? std::filesystem::path(name) : relative / name;
    if (g_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
        // openat2 rejects a nonzero mode without O_CREAT as EINVAL, where openat would ignore it.
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        int fd;
        do {
            // EAGAIN can come from a rename elsewhere while the kernel resolves "..", so the call
            // is repeated.
            fd = static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
        } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        if (fd >= 0 || errno != ENOSYS) {
            return fd;
        }
        g_openat2.store(false, std::memory_order_relaxed);
    }
    // One directory at a time, none of them a link.
    UniqueFd at;
    int current = root;
    for (const std::filesystem::path& part : relative) {
        // An absolute path has "/" as its first part and is refused here, with the error openat2
        // gives.
        if (part == ".." || part.is_absolute()) {
            errno = EXDEV;
            return -1;
        }
        if (part == "." || part.empty()) {
            continue;
        }
        const int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return -1;
        }
        // The old directory is replaced only once its child is open. The root never goes into
        // `at`, so it stays the caller's.
        at.reset(next);
        current = next;
    }
    return ::openat(current, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

bool makeBeneath(int root, const std::filesystem::path& relative)
{
    std::filesystem::path done;
    for (const std::filesystem::path& part : relative) {
        if (part == "." || part.empty()) {
            continue;
        }
        if (part == ".." || part.is_absolute()) {
            errno = EXDEV;
            return false;
        }
        // A duplicate of the root, since UniqueFd owns what it is given.
        UniqueFd parent(done.empty() ? ::fcntl(root, F_DUPFD_CLOEXEC, 0)
                                     : openBeneath(root, done.parent_path(), done.filename().string(),
                                                   O_RDONLY | O_DIRECTORY, 0));
        if (!parent.valid()) {
            return false;
        }
        // EEXIST may also mean a file or a link of that name; the next level's opening, or the
        // check at the end, refuses it.
        if (::mkdirat(parent.get(), part.c_str(), DIRECTORY_MODE) != 0 && errno != EEXIST) {
            return false;
        }
        done /= part;
    }
    // The whole way, once more without links.
    if (done.empty()) {
        return true;
    }
    UniqueFd check(openBeneath(root, done.parent_path(), done.filename().string(), O_RDONLY | O_DIRECTORY, 0));
    return check.valid();
}

int openDirectoryBeneath(int root, const std::filesystem::path& relative)
{
    if (relative.empty()) {
        return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    }
    return openBeneath(root, relative.parent_path(), relative.filename().string(), O_RDONLY | O_DIRECTORY, 0);
}

gid_t dataGroup()
{
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(GROUP_BUFFER);
    // A missing group is no error to getgrnam_r: it returns 0 and leaves `found` null.
    if (::getgrnam_r(DATA_GROUP, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return static_cast<gid_t>(-1);
    }
    return found->gr_gid;
}

void forceDirectoryWalkForTest(bool walk)
{
    g_openat2.store(!walk, std::memory_order_relaxed);
}

}  // namespace varek
