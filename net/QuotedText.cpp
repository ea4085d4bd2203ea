#include "net/QuotedText.h"

#include <cstdio>

namespace varek {

std::string quoteText(const std::string& text, std::size_t most)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < most; ++i) {
        // Unsigned, so byte 0xe9 prints as \xe9 and is not sign-extended.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + (text.size() > most ? "\"..." : "\"");
}

}  // namespace varek
