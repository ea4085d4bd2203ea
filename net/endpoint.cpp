/*
 * Resolves a host and port once into a stored socket address and answers questions about it. All
 * constructors but the copy go through load_sockaddr(), which fills m_storage and m_name or
 * throws. The accessors and comparisons then reinterpret the same storage by its address family.
 * They need no further resolver calls.
 */
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace varek {

namespace {

// The sizes of sockaddr_in and sockaddr_in6, so operator< leaves out the unused rest of the
// storage.
constexpr std::size_t IPV4_COMPARED_BYTES = 16;
constexpr std::size_t IPV6_COMPARED_BYTES = 28;

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

endpoint::endpoint(std::string host, unsigned short port)
{
    load_sockaddr(host.c_str(), port);
}

endpoint::endpoint(const char* host, unsigned short port)
{
    load_sockaddr(host, port);
}

endpoint::endpoint(unsigned short port)
{
    load_sockaddr(DEFAULT_HOST, port);
}

endpoint::endpoint(const endpoint& other)
    : m_storage(other.m_storage)
{
}

endpoint::~endpoint() = default;

void endpoint::load_sockaddr(const char* host, unsigned short port)
{
    char service[32];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_INET;
    // One socket type is named so that the resolver does not list the same address once for each
    // type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host, service, &hints, &found);
    if (code != 0) {
        throw std::runtime_error(::gai_strerror(code));
    }
    // Owns the list from here on, so it is freed even if copying the name throws.
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    // Only the first result is kept. The copy is bounded by the storage, whose remaining bytes
    // stay zero from its initialiser.
    std::memcpy(&m_storage, list->ai_addr, std::min<std::size_t>(list->ai_addrlen, sizeof m_storage));
    // The resolver sets the canonical name in the first entry only, and it may be null; m_name
    // then stays empty.
    if (list->ai_canonname != nullptr) {
        m_name = list->ai_canonname;
    }
}

bool endpoint::isIpv4() const
{
    return m_storage.ss_family == AF_INET;
}

const struct sockaddr* endpoint::sockaddr() const
{
    return reinterpret_cast<const struct sockaddr*>(&m_storage);
}

struct sockaddr* endpoint::sockaddr()
{
    return reinterpret_cast<struct sockaddr*>(&m_storage);
}

std::string endpoint::address() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (isIpv4()) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&m_storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&m_storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    return text;
}

unsigned short endpoint::port() const
{
    // The port sits at the same place in IPv4 and IPv6 socket addresses.
    return ntohs(reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_port);
}

std::string endpoint::name() const
{
    return m_name;
}

bool endpoint::operator==(const endpoint& other) const
{
    if (isIpv4()) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&m_storage);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&other.m_storage);
        // Both sides are in network byte order, so they can be compared without conversion.
        return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&m_storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.m_storage);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 && a->sin6_port == b->sin6_port;
}

bool endpoint::operator<(const endpoint& other) const
{
    if (isIpv4() != other.isIpv4()) {
        return isIpv4();
    }
    const std::size_t compared = isIpv4() ? IPV4_COMPARED_BYTES : IPV6_COMPARED_BYTES;
    // After the equal family field come the port and then, for IPv4, the address, both with the
    // high byte first, so byte order is numeric order: port 255 (00 FF) sorts before port 256 (01
    // 00).
    return std::memcmp(&m_storage, &other.m_storage, compared) < 0;
}

}  // namespace varek
