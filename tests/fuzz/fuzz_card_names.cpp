// Register and bit-field names and the numbers that vorqi-card parses. A
// lookup must find an entry only under its own (normalised) name, and every
// suggestion must be a field that a lookup finds.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "tools/CardTool.h"
#include "tests/fuzz/FuzzWords.h"
#include "card/RegisterMap.h"
#include "card/TavlorCard.h"

namespace {

// Upper-cases a name and turns '-' into '_', so "rx-en" becomes "RX_EN", the form in which the
// checks below compare it with the names in the map.
std::string normalised(const std::string& name)
{
    std::string text;
    for (const char c : name) {
        // The cast to unsigned char matters because toupper is undefined for the negative values
        // that arbitrary bytes give a signed char.
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        text += upper == '-' ? '_' : upper;
    }
    return text;
}

void check_suggestions(const char* name, bool search_inside)
{
    std::istringstream lines(TavlorCard::cfg_bitfield_options(name, search_inside));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t first = line.find_first_not_of(' ');
        // This has to come before the lookup: a blank line gives npos, which must not be added to
        // the line's pointer.
        varek::fuzz::require(first != std::string::npos, "an empty suggestion line");
        varek::fuzz::require(TavlorCard::cfg_bitfield(line.c_str() + first) != nullptr, "a suggestion that names no field");
    }
}

// A refused text passes. An accepted one must begin with a digit, which rules out signs and
// leading blanks, and its value must survive being printed in decimal and parsed again.
void check_number(const std::string& text)
{
    const auto value = CardTool::parse_number(text);
    if (!value) {
        return;
    }
    varek::fuzz::require(!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) != 0,
                  "a number accepted that does not start with a digit");
    const auto decimal = CardTool::parse_number(std::to_string(*value));
    varek::fuzz::require(decimal && *decimal == *value, "a value whose decimal text reads back as another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The lookups see the input only up to its first NUL, and `wanted` is built from the same
    // shortened name, so both sides compare the same text; check_number gets all the bytes.
    const char* name = text.c_str();
    const std::string wanted = normalised(name);
    if (const regmap_register_entry_t* reg = TavlorCard::cfg_register(name)) {
        varek::fuzz::require(wanted == reg->name, "a register found under another name");
    }
    if (const regmap_bitfield_entry_t* field = TavlorCard::cfg_bitfield(name)) {
        varek::fuzz::require(wanted == field->name, "a bit field found under another name");
    }
    check_suggestions(name, false);
    check_suggestions(name, true);
    check_number(text);
    return 0;
}
