// The network endpoint built from a host text and a port: the first two
// input bytes are the port, the rest the host. A refused text must end in
// std::runtime_error; an accepted one must give a consistent address.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tests/fuzz/FuzzWords.h"
#include "net/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const auto port = static_cast<unsigned short>(data[0] << 8 | data[1]);
    const std::string host(reinterpret_cast<const char*>(data + 2), size - 2);
    try {
        const varek::endpoint parsed(host, port);
        varek::fuzz::require(parsed.port() == port, "an endpoint with another port than asked for");
        varek::fuzz::require(!parsed.address().empty(), "an endpoint without an address text");
        const varek::endpoint copy(parsed);
        varek::fuzz::require(copy == parsed, "a copy that differs from its original");
        varek::fuzz::require(!(copy < parsed) && !(parsed < copy), "an ordering that separates equal endpoints");
        const varek::endpoint reparsed(parsed.address(), port);
        varek::fuzz::require(reparsed == parsed, "an address text that resolves to another endpoint");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
