#include "service/Access.h"

#include "net/HostPort.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace varek::service {

namespace {

constexpr mode_t OTHERS_MAY_READ = S_IRWXG | S_IRWXO;
constexpr unsigned LOOPBACK_NET = 127;
constexpr unsigned LOOPBACK_NET_SHIFT = 24;
constexpr std::size_t QUOTED = 40;
constexpr std::string_view BEARER = "Bearer ";

// At most a short piece of what a user gave, for a refusal.
std::string quoted(const std::string& text)
{
    return "\"" + (text.size() > QUOTED ? text.substr(0, QUOTED) + "..." : text) + "\"";
}

std::string trimmed(std::string text)
{
    // Text of whitespace alone gives npos and becomes empty; leading blanks stay.
    const auto end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

}  // namespace

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

varek::StatusOr<Address> parseAddress(const std::string& text)
{
    Address address;
    const std::string prefix = UNIX_PREFIX;
    if (text.compare(0, prefix.size(), prefix) == 0) {
        address.isUnix = true;
        address.path = text.substr(prefix.size());
        if (address.path.empty()) {
            return varek::invalidArgument("the address " + quoted(text) + " names no socket path (unix:PATH)");
        }
        return address;
    }
    const std::optional<varek::HostPortText> parts = varek::splitHostPort(text, varek::HostColons::allowed);
    if (!parts) {
        return varek::invalidArgument("the address " + quoted(text) + " has no port (HOST:PORT, or unix:PATH)");
    }
    const std::optional<std::uint16_t> port = varek::parsePort(parts->port);
    if (parts->host.empty() || !port) {
        return varek::invalidArgument("the address " + quoted(text) +
                                      " needs a host and a port from 0 to 65535 (HOST:PORT)");
    }
    address.host = parts->host;
    address.port = *port;
    return address;
}

varek::StatusOr<std::string> loadToken(const std::string& file)
{
    if (file.empty()) {
        const char* value = std::getenv(TOKEN_VARIABLE);
        return trimmed(value != nullptr ? value : "");
    }
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return varek::Status(varek::errnoStatus(errno, file).code(), "cannot read the token file " + file);
    }
    if ((info.st_mode & OTHERS_MAY_READ) != 0) {
        return varek::permissionDenied("the token file " + file + " may be read by others (chmod 600 it)");
    }
    const auto content = readFile(file);
    if (!content || trimmed(*content).empty()) {
        return varek::failedPrecondition("no token in " + file);
    }
    return trimmed(*content);
}

bool isLoopback(const std::string& address)
{
    const std::string host = address.substr(0, address.rfind(':'));
    in_addr ipv4{};
    if (::inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
        return (ntohl(ipv4.s_addr) >> LOOPBACK_NET_SHIFT) == LOOPBACK_NET;
    }
    return host == "localhost" || host == "[::1]";
}

bool carriesToken(std::string_view authorization, std::string_view token)
{
    // substr() clamps a value shorter than the scheme, which then compares unequal. The empty
    // token has to leave here, since the loop below divides by its size.
    if (token.empty() || authorization.substr(0, BEARER.size()) != BEARER) {
        return false;
    }
    const std::string_view given = authorization.substr(BEARER.size());
    // Runs over the whole of what was given, never stopping at the first difference.
    unsigned char difference = given.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i) {
        // The index wraps so that a longer guess stays inside the token. Bits are only added, so a
        // length mismatch cannot be undone.
        difference |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
    }
    return difference == 0;
}

}  // namespace varek::service
