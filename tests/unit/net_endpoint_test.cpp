/*
 * Checks endpoint, an IPv4 address with a port and a name: how it is built from a numeric host, a
 * host name or a port alone, what a copy keeps, and how two of them compare. Each test builds its
 * own endpoints and shares no state with the others. The tests with "localhost" need a machine
 * that maps that name to 127.0.0.1.
 */
#include "net/endpoint.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <stdexcept>
#include <string>

namespace varek {
namespace {

TEST(Endpoint, NumericHostResolvesToItself)
{
    // Ports 0 and 65535 are the ends of the 16-bit range. 8192 is 0x2000, so a port returned in
    // network byte order on a little-endian machine would read 32.
    const struct {
        const char* host;
        unsigned short port;
    } cases[] = {{"192.168.100.1", 8192}, {"127.0.0.1", 0}, {"10.1.2.3", 65535}};
    for (const auto& c : cases) {
        const endpoint e(std::string(c.host), c.port);
        EXPECT_EQ(e.address(), c.host);
        EXPECT_EQ(e.port(), c.port);
        EXPECT_EQ(e.name(), c.host);
        EXPECT_EQ(e.sockaddr()->sa_family, AF_INET);
    }
}

TEST(Endpoint, PortOnlyUsesTheDefaultHost)
{
    const endpoint e(8000);
    EXPECT_EQ(e.address(), "192.168.100.1");
    EXPECT_EQ(e.port(), 8000);
}

TEST(Endpoint, HostNameResolvesToIpv4)
{
    const endpoint e("localhost", 1234);
    EXPECT_EQ(e.address(), "127.0.0.1");
    EXPECT_FALSE(e.name().empty());
}

TEST(Endpoint, ResolverFailureCarriesOnlyTheResolversText)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* unused = nullptr;
    // The same lookup is made directly, because the error code for an empty host is the resolver's
    // choice; the expected text then follows from that code. A failed lookup allocates nothing, so
    // there is no list to free.
    const int code = ::getaddrinfo("", "80", &hints, &unused);
    ASSERT_NE(code, 0);
    try {
        const endpoint e(std::string(""), 80);
        FAIL() << "an empty host must not resolve";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), ::gai_strerror(code));
    }
}

TEST(Endpoint, CopyKeepsTheAddressButNotTheName)
{
    const endpoint original("127.0.0.1", 9000);
    const endpoint copy(original);
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(copy.address(), "127.0.0.1");
    EXPECT_EQ(copy.port(), 9000);
    EXPECT_EQ(copy.name(), "");
}

TEST(Endpoint, EqualityAndOrdering)
{
    const struct {
        const char* a;
        unsigned short portA;
        const char* b;
        unsigned short portB;
        bool equal;
        bool less;
    } cases[] = {
        {"10.0.0.1", 8192, "10.0.0.1", 8192, true, false},
        {"10.0.0.9", 8192, "10.0.0.1", 8193, false, true},  // the port decides first
        {"10.0.0.1", 8193, "10.0.0.9", 8192, false, false},
        {"10.0.0.1", 8192, "10.0.0.2", 8192, false, true},  // then the address
        {"10.0.0.2", 8192, "10.0.0.1", 8192, false, false},
        {"9.255.255.255", 1, "10.0.0.0", 1, false, true},  // most significant byte first
        {"10.0.0.1", 256, "10.0.0.1", 255, false, false},  // ports compare numerically
    };
    // In the last row 256 and 255, compared as stored in network order on a little-endian machine,
    // would be 1 and 65280 and sort the other way round.
    for (const auto& c : cases) {
        const endpoint a(c.a, c.portA);
        const endpoint b(c.b, c.portB);
        SCOPED_TRACE(std::string(c.a) + ":" + std::to_string(c.portA) + " vs " + c.b + ":" + std::to_string(c.portB));
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(a < b, c.less);
        // An ordering must be asymmetric, or sorted containers keyed by endpoints would misbehave.
        EXPECT_FALSE(a < b && b < a);
    }
}

TEST(Endpoint, NamesPlayNoPartInEquality)
{
    EXPECT_TRUE(endpoint("localhost", 80) == endpoint("127.0.0.1", 80));
}

}  // namespace
}  // namespace varek
