// The address syntax of the programs' operands: vorqi's source operand
// ("address:port,port,..." or a list of stream numbers) and its destinations
// ("host:port"), and the UDP tools' "host:port" / bare port. Input words are
// separated by newlines; the first is the source, the rest destinations.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzWords.h"
#include "tools/HostPort.h"
#include "app/Options.h"

namespace {

void check_vorqi_operands(const std::vector<std::string>& words)
{
    // "--" keeps operands that begin with '-' from being taken for options.
    std::vector<std::string> argv = {"vorqi", "--"};
    argv.insert(argv.end(), words.begin(), words.end());
    const varek::app::ParseResult result = varek::app::Options::parse(argv);
    for (const varek::app::Destination& destination : result.settings.destinations) {
        varek::fuzz::require(destination.port >= 0 && destination.port <= 65535, "a destination port outside 0..65535");
        varek::fuzz::require(destination.host.find(':') == std::string::npos, "a destination host holding the colon");
    }
    for (const int number : result.settings.sourceNumbers) {
        varek::fuzz::require(number >= 0 && number <= 65535, "a source number outside 0..65535");
    }
    varek::fuzz::require(result.settings.sourceAddress.find(':') == std::string::npos, "a source address holding the colon");
}

// A parsed tool address prints as "a.b.c.d:port", which parses back to itself.
void check_tool_address(const std::string& text, const std::string& default_host)
{
    std::string error;
    const auto parsed = varek::tools::HostPort::parse(text, default_host, error);
    if (!parsed) {
        varek::fuzz::require(!error.empty(), "a refused address without a reason");
        return;
    }
    const std::string printed = parsed->text();
    const auto again = varek::tools::HostPort::parse(printed, "", error);
    varek::fuzz::require(again.has_value(), "a printed address that does not parse");
    varek::fuzz::require(again->address().sin_addr.s_addr == parsed->address().sin_addr.s_addr &&
                      again->address().sin_port == parsed->address().sin_port,
                  "a printed address that parses to another one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> words = varek::fuzz::split_words(data, size, '\n');
    check_vorqi_operands(words);
    check_tool_address(words.front(), "");
    check_tool_address(words.front(), "127.0.0.1");
    return 0;
}
