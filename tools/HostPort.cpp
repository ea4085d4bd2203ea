/*
 * Turns command-line text into an IPv4 socket address and back into numeric text. parse splits the
 * text, checks the port and only then resolves the host, so a bad port costs no lookup.
 */
#include "tools/HostPort.h"

#include "net/HostPort.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace varek::tools {

HostPort::HostPort(const sockaddr_in& address)
    : m_address(address)
{
}

std::optional<HostPort> HostPort::parse(const std::string& text, const std::string& defaultHost, std::string& error)
{
    const std::optional<varek::HostPortText> parts = varek::splitHostPort(text, varek::HostColons::allowed);
    if (!parts && defaultHost.empty()) {
        error = "expected <host>:<port>, got \"" + text + "\"";
        return std::nullopt;
    }
    // Text that does not split is taken whole as the port when a default host exists.
    const std::string host = parts ? parts->host : defaultHost;
    const std::string portText = parts ? parts->port : text;
    const std::optional<std::uint16_t> port = varek::parsePort(portText);
    if (!port) {
        error = "invalid port \"" + portText + "\"";
        return std::nullopt;
    }
    addrinfo hints{};
    // Restricting results to IPv4 is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        error = "cannot resolve \"" + host + "\": " + gai_strerror(rc);
        return std::nullopt;
    }
    // Frees the whole result list on return; only its first address is copied.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    address.sin_port = htons(static_cast<std::uint16_t>(*port));
    return HostPort(address);
}

// Prints the resolved address, not the host name that was given.
std::string HostPort::text() const
{
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &m_address.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(m_address.sin_port));
}

}  // namespace varek::tools
