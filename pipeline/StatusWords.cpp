/*
 * Turns a byte count into the short text of a status line.
 */
#include "pipeline/StatusWords.h"

#include <iomanip>
#include <sstream>

namespace varek {

std::string megabytesText(std::uint64_t bytes)
{
    constexpr std::uint64_t MEGA = 1000000;
    if (bytes < MEGA) {
        return std::to_string(bytes);
    }
    std::ostringstream text;
    // No unit is added: 999999 stays whole, 1234567 becomes 1.2.
    text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / static_cast<double>(MEGA);
    return text.str();
}

}  // namespace varek
