#pragma once
// Where vorqid's unix socket lies: a directory that only vorqid's user (or root) controls, held
// open from the check before the bind to the guard after it, so that the socket is never open to
// others and a name swapped for a link changes nothing. Used from the main thread only.

#include "net/UniqueFd.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace varek::service {

class SocketPlace {
public:
    // The group id of a name or number; none when there is no such group.
    static std::optional<gid_t> groupId(const std::string& name);

    // The place of the socket at path: its directory, made (0750, in the socket's group) when
    // missing, open and safe to bind in, and no other service answering there. None, with the
    // reason printed, when it cannot be used.
    static std::optional<SocketPlace> prepare(const std::string& path, std::optional<gid_t> group);

    // Gives the bound socket its group (asked, or the default group where that exists) and mode.
    // The line that says who may use it; none (with the reason printed) when it cannot be guarded.
    std::optional<std::string> guard(const std::string& asked, std::optional<gid_t> group) const;

    // Takes the socket's name away once the server no longer listens there.
    void remove() const;

private:
    SocketPlace(UniqueFd directory, std::string path);

    UniqueFd m_directory;
    std::string m_path;
};

}  // namespace varek::service
