// "host:port" as every program reads it: where the port's colon is, with and without IPv6 hosts,
// and which ports are ports.

#include "net/HostPort.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varek {
namespace {

TEST(HostPort, ThePortsColonIsTheFirstOrTheLastOutsideBrackets)
{
    struct Case {
        std::string text;
        HostColons colons;
        std::optional<HostPortText> expected;
    };
    const Case cases[] = {
        {"127.0.0.1:7750", HostColons::none, HostPortText{"127.0.0.1", "7750"}},
        {"127.0.0.1:7750", HostColons::allowed, HostPortText{"127.0.0.1", "7750"}},
        {"host:", HostColons::none, HostPortText{"host", ""}},
        {":7750", HostColons::allowed, HostPortText{"", "7750"}},
        // A host that may hold no colon leaves the rest to the port, to be refused as one.
        {"a:b:5", HostColons::none, HostPortText{"a", "b:5"}},
        {"a:b:5", HostColons::allowed, HostPortText{"a:b", "5"}},
        {"::1:9780", HostColons::allowed, HostPortText{"::1", "9780"}},
        {"[::1]:5", HostColons::none, HostPortText{"[", ":1]:5"}},
        {"[::1]:5", HostColons::allowed, HostPortText{"[::1]", "5"}},
        {"[::1]", HostColons::allowed, std::nullopt},
        {"127.0.0.1", HostColons::none, std::nullopt},
        {"", HostColons::allowed, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<HostPortText> parts = splitHostPort(c.text, c.colons);
        ASSERT_EQ(parts.has_value(), c.expected.has_value());
        if (parts) {
            EXPECT_EQ(parts->host, c.expected->host);
            EXPECT_EQ(parts->port, c.expected->port);
        }
    }
}

TEST(HostPort, APortIsDecimalDigitsUpTo65535)
{
    const struct {
        std::string text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"0", 0}, {"7750", 7750}, {"65535", 65535}, {"00080", 80}, {"65536", {}}, {"99999999999999999999", {}},
        {"", {}}, {"-1", {}},     {"+80", {}},      {" 80", {}},   {"80 ", {}},   {"8o", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePort(c.text), c.port);
    }
}

}  // namespace
}  // namespace varek
