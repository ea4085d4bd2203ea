#include "service/SocketPlace.h"

#include "service/Access.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <utility>
#include <vector>

namespace varek::service {

namespace {

// The socket: its owner and its group may connect; its directory, when vorqid makes it, may be
// entered by the same.
constexpr mode_t SOCKET_MODE = 0660;
constexpr mode_t OWNER_ONLY_MODE = 0600;
constexpr mode_t SOCKET_DIRECTORY_MODE = 0750;
constexpr std::size_t GROUP_BUFFER = 16384;

// Whether a service already answers on the socket at path.
bool answers(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Why the socket's directory, open at fd, may not hold vorqid's socket, or "": another user's
// directory, or one that others may write to without the sticky bit, would let them swap the
// socket for something else of their choosing.
std::string unsafePlace(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::strerror(errno);
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return "it belongs to the user " + std::to_string(info.st_uid) + ", not to vorqid's user or root";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("others may write to it (mode ") + mode + ") and it has no sticky bit";
    }
    return "";
}

}  // namespace

SocketPlace::SocketPlace(UniqueFd directory, std::string path)
    : m_directory(std::move(directory))
    , m_path(std::move(path))
{
}

// The group id of a name or number; none when there is no such group.
std::optional<gid_t> SocketPlace::groupId(const std::string& name)
{
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(GROUP_BUFFER);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_gid;
    }
    if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<gid_t>(std::stoul(name));
    }
    return std::nullopt;
}

std::optional<SocketPlace> SocketPlace::prepare(const std::string& path, std::optional<gid_t> group)
{
    const std::filesystem::path directory = std::filesystem::absolute(path).parent_path();
    const bool made = ::mkdir(directory.c_str(), SOCKET_DIRECTORY_MODE) == 0;
    if (!made && errno != EEXIST) {
        std::cerr << "### vorqid: cannot make the socket directory " << directory.string() << ": "
                  << std::strerror(errno) << std::endl;
        return std::nullopt;
    }
    UniqueFd fd(::open(directory.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        std::cerr << "### vorqid: cannot open the socket directory " << directory.string() << ": "
                  << std::strerror(errno) << std::endl;
        return std::nullopt;
    }
    if (made) {
        // mkdir applies the umask; the mode is meant as given. Set on the directory that was
        // opened, whatever its name leads to by now.
        ::fchmod(fd.get(), SOCKET_DIRECTORY_MODE);
        if (group && ::fchown(fd.get(), static_cast<uid_t>(-1), *group) != 0) {
            ::fchmod(fd.get(), S_IRWXU);
        }
    }
    if (const std::string why = unsafePlace(fd.get()); !why.empty()) {
        std::cerr << "### vorqid: refusing the socket directory " << directory.string() << ": " << why << std::endl;
        return std::nullopt;
    }
    if (answers(path)) {
        std::cerr << "### vorqid: another service already listens on " << path << std::endl;
        return std::nullopt;
    }
    return SocketPlace(std::move(fd), path);
}

// Gives the bound socket its group and mode without following a link: the name is looked up once,
// without following it, relative to the directory that was checked; the owner and the mode are
// then set on that very file, which must be a socket of vorqid's user. A name swapped for a link
// meanwhile is refused, and the link's target is left as it was. Until then the socket has the
// bind's umask (0600): nobody else may connect to it. The line that says who may use it; none
// (with the reason printed) when it cannot be guarded.
std::optional<std::string> SocketPlace::guard(const std::string& asked, std::optional<gid_t> group) const
{
    const std::string name = asked.empty() ? DEFAULT_SOCKET_GROUP : asked;
    const std::string& path = m_path;
    const std::string leaf = std::filesystem::path(path).filename().string();
    const UniqueFd socket(::openat(m_directory.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!socket.valid() || ::fstat(socket.get(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        std::cerr << "### vorqid: " << path << " is no longer the socket vorqid bound; refusing to guard it"
                  << std::endl;
        return std::nullopt;
    }
    // An O_PATH descriptor takes no fchmod; its name under /proc/self/fd leads to the file it
    // holds, never through a link.
    const std::string held = "/proc/self/fd/" + std::to_string(socket.get());
    auto setMode = [&held](mode_t mode) { return ::chmod(held.c_str(), mode) == 0; };
    if (group && ::fchownat(socket.get(), "", static_cast<uid_t>(-1), *group, AT_EMPTY_PATH) == 0 &&
        setMode(SOCKET_MODE)) {
        return "socket mode 0660, group " + name;
    }
    const std::string why = group ? std::string(std::strerror(errno)) : "no such group";
    if (!asked.empty()) {
        std::cerr << "### vorqid: cannot give the socket " << path << " the group " << name << ": " << why << std::endl;
        return std::nullopt;
    }
    if (!setMode(OWNER_ONLY_MODE)) {
        std::cerr << "### vorqid: cannot set the mode of the socket " << path << std::endl;
        return std::nullopt;
    }
    return "socket mode 0600, its owner only (group " + name + ": " + why + ")";
}

void SocketPlace::remove() const
{
    ::unlink(m_path.c_str());
}

}  // namespace varek::service
