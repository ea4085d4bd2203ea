#pragma once
// What vorqid and vorqi-ctl share about reaching the service: the address form, the default
// address, and where the shared token comes from (a file readable by its owner only, or the
// environment variable VORQI_TOKEN). The token itself is never printed.

#include <optional>
#include <string>

namespace vorqid {

inline constexpr const char* DEFAULT_ADDRESS = "127.0.0.1:7750";
inline constexpr const char* TOKEN_VARIABLE = "VORQI_TOKEN";

// The token from `file` when one is named, else from the environment (empty when neither has
// one); none with `error` set when the file cannot be read or others may read it.
std::optional<std::string> loadToken(const std::string& file, std::string& error);

// Whether "host:port" names a loopback host (127.0.0.0/8, ::1 or localhost).
bool isLoopback(const std::string& address);

// The whole content of a file; none when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

}  // namespace vorqid
