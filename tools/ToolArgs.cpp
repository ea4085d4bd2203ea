/*
 * Reads numbers strictly from option text and words the complaints about bad ones. The parsers
 * return none instead of a partial result, and callers combine badValue with badUsage to report
 * it.
 */
#include "ToolArgs.h"

#include <charconv>
#include <cmath>
#include <iostream>

namespace vorqi::tools {

std::optional<std::uint64_t> ToolArgs::parseUnsigned(const std::string& text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Parsing stops at the first foreign character, so "12x" leaves ptr short of end and is
    // refused.
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ToolArgs::parseNonNegative(const std::string& text)
{
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars also accepts "inf" and "nan", hence the test for a finite value.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0.0) {
        return std::nullopt;
    }
    return value;
}

int ToolArgs::badUsage(const std::string& program, const std::string& message)
{
    std::cerr << program << ": " << message << "\n(try --help)" << std::endl;
    return 2;
}

std::string ToolArgs::badValue(char opt, const std::string& what, const std::string& value)
{
    return std::string("-") + opt + " needs " + what + ", got \"" + value + "\"";
}

}  // namespace vorqi::tools
