#pragma once
// Command-line helpers of the UDP tools: strict readers for numeric option values (the whole text
// must be the number) and the report of a bad command line. Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace varek::tools {

class ToolArgs {
public:
    // Decimal digits only; none on anything else or on overflow.
    static std::optional<std::uint64_t> parseUnsigned(const std::string& text);

    // A finite, non-negative decimal number such as 2 or 0.5.
    static std::optional<double> parseNonNegative(const std::string& text);

    // Every tool's report of a bad command line: "### <program>: <message>" and a pointer to
    // --help on stderr. badUsage() writes it and returns the exit status for a bad command line.
    static std::string usageError(const std::string& program, const std::string& message);
    static int badUsage(const std::string& program, const std::string& message);

    // For getopt_long() run with opterr = 0, once it has returned '?': what it refused, quoted.
    static std::string refusedOption(char** argv);

    // "<program> version <the project's version>", the same for every program of the project.
    static std::string versionLine(const std::string& program);

    // The complaint for option -<opt> whose value is not <what>, e.g. "a whole number".
    static std::string badValue(char opt, const std::string& what, const std::string& value);
};

}  // namespace varek::tools
