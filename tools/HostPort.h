#pragma once
// An IPv4 UDP address given on a tool's command line as "host:port" (or a bare port, with a
// default host), resolved once. Plain value; any thread.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

namespace varek::tools {

class HostPort {
public:
    // Parses "host:port", or "port" alone when defaultHost is given, and resolves the host.
    // On failure returns none and sets error to a readable reason.
    static std::optional<HostPort> parse(const std::string& text, const std::string& defaultHost, std::string& error);

    const sockaddr_in& address() const { return m_address; }
    std::string text() const;

private:
    explicit HostPort(const sockaddr_in& address);

    sockaddr_in m_address;
};

}  // namespace varek::tools
