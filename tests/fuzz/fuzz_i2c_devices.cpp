// I2C device strings: a table name of the card type, PORT:ADDRESS or
// PORT1:PORT2:ADDRESS. The first input byte picks the card type, the rest is
// the string. A refusal leaves every output 0; a success gives a 7-bit
// address and switch bytes of at most one port each.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/FuzzWords.h"
#include "card/I2cDevices.h"

namespace {

constexpr uint32_t CARD_TYPES[] = {709, 710, 711, 712, 128, 182, 105, 0};

bool single_port(uint8_t switch_byte)
{
    return std::popcount(switch_byte) <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint32_t card_type = CARD_TYPES[data[0] % std::size(CARD_TYPES)];
    const std::string device(reinterpret_cast<const char*>(data + 1), size - 1);
    uint8_t switch1 = 0xEE;
    uint8_t switch2 = 0xEE;
    uint8_t switch3 = 0xEE;
    uint8_t address = 0xEE;
    const int status =
        I2cDevices::parse_address_string(card_type, device.c_str(), &switch1, &switch2, &switch3, &address);
    varek::fuzz::require(status >= I2C_PARSE_NO_TABLE && status <= I2C_PARSE_BAD_ADDRESS, "an unknown parse status");
    if (status != I2C_PARSE_OK) {
        varek::fuzz::require(switch1 == 0 && switch2 == 0 && switch3 == 0 && address == 0, "a refusal with outputs set");
        return 0;
    }
    varek::fuzz::require(address <= I2C_MAX_ADDRESS, "an address beyond 7 bits");
    varek::fuzz::require(single_port(switch1) && single_port(switch2) && single_port(switch3),
                  "a switch byte that opens several ports");
    return 0;
}
