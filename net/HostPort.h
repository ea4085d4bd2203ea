#pragma once
// "host:port" as every program of ours reads it from a user: the host before the port's colon and
// the port after it. Where a host may hold colons (an IPv6 address, bracketed or not), the port's
// colon is the last one outside brackets; where it may not, it is the first, and whatever follows
// is the port's. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varek {

struct HostPortText {
    std::string host;
    std::string port;
};

enum class HostColons { none, allowed };

// The two parts, either of them possibly empty; none when the text has no port's colon.
std::optional<HostPortText> splitHostPort(std::string_view text, HostColons colons = HostColons::none);

// A port written in decimal digits only, 0 to 65535; none for anything else.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace varek
