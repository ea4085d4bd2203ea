#pragma once
// What vorqid and vorqi-ctl share about reaching the service: the address forms ("unix:PATH" and
// "HOST:PORT"), the default address (a unix socket that the operating system guards), and where
// the shared token comes from (a file readable by its owner only, or the environment variable
// VORQI_TOKEN). The token itself is never printed.

#include "net/Status.h"

#include <optional>
#include <string>
#include <string_view>

namespace varek::service {

inline constexpr const char* UNIX_PREFIX = "unix:";
inline constexpr const char* DEFAULT_SOCKET = "/run/vorqid/vorqid.sock";
inline constexpr const char* DEFAULT_ADDRESS = "unix:/run/vorqid/vorqid.sock";
// The group whose members may use the service's unix socket: the operators' group, apart from the
// service's own group (vorqid), so that driving the service gives no way to the card's nodes.
inline constexpr const char* DEFAULT_SOCKET_GROUP = "vorqi";
inline constexpr const char* TOKEN_VARIABLE = "VORQI_TOKEN";
// The metadata that carries the token of a call: "authorization: Bearer <token>".
inline constexpr const char* AUTHORIZATION = "authorization";
// Trailing metadata that vorqid puts on an UNAVAILABLE of its own (it is shutting down), so that
// a client tells it from a service it could not reach and gives no hint about the connection.
inline constexpr const char* SHUTTING_DOWN = "vorqid-shutting-down";

// An address checked whole: either a unix socket path or a host and a port.
struct Address {
    bool isUnix = false;
    std::string path;   // the socket, for a unix address
    std::string host;   // for a TCP address, as given ("127.0.0.1", "[::1]", "name")
    unsigned port = 0;  // for a TCP address; 0 asks for a free port
};

// Parses "unix:PATH" or "HOST:PORT"; invalid-argument when a part is missing or malformed (a TCP
// address without a port is refused rather than given a default one).
varek::StatusOr<Address> parseAddress(const std::string& text);

// The token from `file` when one is named, else from the environment (empty when neither has
// one); a failure when the file cannot be read, others may read it or it holds no token.
varek::StatusOr<std::string> loadToken(const std::string& file);

// Whether "host:port" names a loopback host (127.0.0.0/8, ::1 or localhost).
bool isLoopback(const std::string& address);

// The whole content of a file; none when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// Whether the value of a call's "authorization" metadata is "Bearer " and `token`. Compared in a
// time that tells nothing about how much of a guess was right.
bool carriesToken(std::string_view authorization, std::string_view token);

}  // namespace varek::service
