#pragma once
// The command line of vorqi as a pure function: argument vector in, run settings or the lines to
// print and the exit status out. Nothing is printed and nothing exits here; any thread may call.

#include "pipeline/PipelineLimits.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varek::app {

constexpr std::uint32_t VERSION_ID = 0x21051900;
constexpr std::uint64_t MEBIBYTES = varek::PipelineLimits::MEBIBYTE;
constexpr std::int32_t MAX_DAQ_TIME = 99999999;
constexpr std::uint64_t MAX_BUFFER_MB = varek::PipelineLimits::MAX_RING_MIB;

// Predefined controller addresses, selectable by index with -c.
extern const std::array<std::string_view, 3> CtrlAddr;

enum class SourceKind { SlowControl, Udp, PcieDma };

struct Destination {
    std::string host;
    int port = 0;
};

struct Settings {
    std::uint64_t bufferSize = 0;
    std::uint64_t bytesToAcquire = 0;
    std::int32_t duration = MAX_DAQ_TIME;
    bool debug = false;
    bool useInterrupts = false;
    std::string controllerAddress;
    std::string sourceAddress;
    std::vector<int> sourceNumbers;
    SourceKind kind = SourceKind::PcieDma;
    // Empty in receive-only mode (no destination argument given).
    std::vector<Destination> destinations;
};

struct OutputLine {
    bool toStandardError = false;
    std::string text;
};

struct ParseResult {
    Settings settings;
    // In order of appearance; each entry is one line without its newline.
    std::vector<OutputLine> lines;
    // Set when the program ends after printing the lines; empty when it goes on to run.
    std::optional<int> exitStatus;
};

class Options {
public:
    // argv[0] is the program name (used in diagnostics); an empty vector is allowed.
    static ParseResult parse(const std::vector<std::string>& argv);

    // The help text, line by line.
    static std::vector<std::string> usage();
};

}  // namespace varek::app
