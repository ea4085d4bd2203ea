/*
 * Turns raw client values into a usable endpoint or a one-line refusal. Its functions hold no
 * state, and endpointOf passes the client's host through quote before it enters a message.
 */
#include "service/FieldChecks.h"

#include "net/QuotedText.h"

#include <stdexcept>

namespace varek::service {

namespace {

constexpr std::uint32_t MAX_PORT = 65535;
// The most of a client's text a refusal quotes.
constexpr std::size_t QUOTED_BYTES = 32;

}  // namespace

varek::Status invalidField(const std::string& field, const std::string& why)
{
    return varek::invalidArgument(field + ": " + why);
}

std::string quote(const std::string& text)
{
    return varek::quoteText(text, QUOTED_BYTES);
}

std::size_t controlCharacter(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are encoded as 0xc2 and a second byte of 0x80 to 0x9f, so "a" followed
        // by c2 85 gives offset 1.
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c < 0x20 || c == 0x7f || c1) {
            return i;
        }
    }
    return std::string::npos;
}

varek::StatusOr<varek::endpoint> endpointOf(const varek::rpc::InetAddress& address)
{
    // Tested before the cast to unsigned short, which would turn 65537 into port 1.
    if (address.port() == 0 || address.port() > MAX_PORT) {
        return varek::invalidArgument("port " + std::to_string(address.port()) + " is not 1 to 65535");
    }
    try {
        return varek::endpoint(address.host(), static_cast<unsigned short>(address.port()));
    } catch (const std::runtime_error& e) {
        return varek::invalidArgument("cannot use address " + quote(address.host()) + ": " + e.what());
    }
}

}  // namespace varek::service
