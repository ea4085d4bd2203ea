#include "net/HostPort.h"

#include <charconv>
#include <limits>

namespace varek {

std::optional<HostPortText> splitHostPort(std::string_view text, HostColons colons)
{
    const std::size_t colon = colons == HostColons::none ? text.find(':') : text.rfind(':');
    // A colon inside an IPv6 host's brackets is the host's.
    const std::size_t bracket = text.rfind(']');
    if (colon == std::string_view::npos ||
        (colons == HostColons::allowed && bracket != std::string_view::npos && colon < bracket)) {
        return std::nullopt;
    }
    return HostPortText{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::optional<std::uint16_t> parsePort(std::string_view text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failed] = std::from_chars(text.data(), end, value);
    if (text.empty() || failed != std::errc() || stop != end || value > std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace varek
