#pragma once
// Strict readers for the UDP tools' numeric option values: the whole text must be the number.
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace vorqi::tools {

class ToolArgs {
public:
    // Decimal digits only; none on anything else or on overflow.
    static std::optional<std::uint64_t> parseUnsigned(const std::string& text);

    // A finite, non-negative decimal number such as 2 or 0.5.
    static std::optional<double> parseNonNegative(const std::string& text);
};

}  // namespace vorqi::tools
