// The vorqi command line as an argument vector: the input is split at NUL
// bytes into words after the program name. The parser must neither crash nor
// hand back settings that the run loop could not use.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzWords.h"
#include "app/Options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> argv = {"vorqi"};
    const std::vector<std::string> words = varek::fuzz::split_words(data, size, '\0');
    argv.insert(argv.end(), words.begin(), words.end());
    const varek::app::ParseResult result = varek::app::Options::parse(argv);
    if (result.exitStatus) {
        return 0;
    }
    const varek::app::Settings& settings = result.settings;
    varek::fuzz::require(!settings.sourceNumbers.empty(), "a run without a stream number");
    for (const int number : settings.sourceNumbers) {
        varek::fuzz::require(number >= 0 && number <= 65535, "a stream or port number outside 0..65535");
    }
    for (const varek::app::Destination& destination : settings.destinations) {
        varek::fuzz::require(destination.port >= 0 && destination.port <= 65535, "a destination port outside 0..65535");
    }
    varek::fuzz::require(settings.destinations.empty() || settings.destinations.size() == settings.sourceNumbers.size(),
                  "destinations that do not pair with the streams");
    varek::fuzz::require(settings.duration != 0, "a run time of 0");
    varek::fuzz::require(settings.bufferSize <= varek::app::MAX_BUFFER_MB * varek::app::MEBIBYTES, "a ring above the largest size");
    return 0;
}
