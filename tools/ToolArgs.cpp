/*
 * Reads numeric option values strictly and words the complaints about a bad command line; the
 * readers return nothing on bad input and leave the reporting to the caller.
 */
#include "tools/ToolArgs.h"

#include <getopt.h>

#include <charconv>
#include <cmath>
#include <iostream>

namespace varek::tools {

std::optional<std::uint64_t> ToolArgs::parseUnsigned(const std::string& text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Stopping before the end means trailing text, so "12k" is refused rather than read as 12.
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

std::string ToolArgs::usageError(const std::string& program, const std::string& message)
{
    return "### " + program + ": " + message + "\nTry '" + program + " --help'.";
}

int ToolArgs::badUsage(const std::string& program, const std::string& message)
{
    std::cerr << usageError(program, message) << std::endl;
    return 2;
}

std::string ToolArgs::refusedOption(char** argv)
{
    const std::string text = optind > 0 ? argv[optind - 1] : "";
    // A long option without its value sets optopt too, so the word itself decides: "--expect" is
    // quoted whole, not reported as -e. An unknown "--size=5" is reported as "--size".
    if (optopt != 0 && (text.size() < 2 || text[1] != '-')) {
        return std::string("unknown option or missing value: -") + static_cast<char>(optopt);
    }
    return "unknown option or missing value: \"" + text.substr(0, text.find('=')) + "\"";
}

std::string ToolArgs::versionLine(const std::string& program)
{
    return program + " version " + VORQI_VERSION_TEXT;
}

std::string ToolArgs::badValue(char opt, const std::string& what, const std::string& value)
{
    return std::string("-") + opt + " needs " + what + ", got \"" + value + "\"";
}

}  // namespace varek::tools
