#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace varek {

// An IPv4 socket address resolved once from a host text and a port, with its canonical name.
// Immutable after construction, so any thread may read it. Resolution failure throws
// std::runtime_error carrying only the resolver's message.
class endpoint {
public:
    endpoint(std::string host, unsigned short port);
    endpoint(const char* host, unsigned short port);
    explicit endpoint(unsigned short port);
    // Copies the address only; the copy's name() is empty.
    endpoint(const endpoint& other);
    endpoint& operator=(const endpoint&) = delete;
    ~endpoint();

    const struct sockaddr* sockaddr() const;
    struct sockaddr* sockaddr();
    std::string address() const;
    unsigned short port() const;
    std::string name() const;

    bool operator==(const endpoint& other) const;
    // Strict ordering for use as a key: IPv4 before others, then by port, then by address.
    bool operator<(const endpoint& other) const;

    static constexpr const char* DEFAULT_HOST = "192.168.100.1";

private:
    void load_sockaddr(const char* host, unsigned short port);
    bool isIpv4() const;

    struct sockaddr_storage m_storage {};
    std::string m_name;
};

}  // namespace varek
