#pragma once

// The vorqi-card command: opens one card through TavlorCard and shows its
// identity, reads and writes registers and bit fields by name, runs I2C
// transactions by device string and prints monitoring snapshots. One object
// runs one command line on the calling thread.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

class TavlorCard;

class CardTool {
public:
    static constexpr int EXIT_OK = 0;
    static constexpr int EXIT_CARD_ERROR = 1;
    static constexpr int EXIT_USAGE = 2;

    CardTool(std::ostream& out, std::ostream& err);

    // Runs the command line (without the program name) and returns the exit status.
    int run(const std::vector<std::string>& args);

    // Whole-text unsigned number in decimal, 0x hexadecimal or 0 octal.
    static std::optional<uint64_t> parse_number(const std::string& text);

private:
    int usage_error(const std::string& message);
    int dispatch(const std::string& command, const std::vector<std::string>& operands);
    int show_info(TavlorCard& card);
    int read_name(TavlorCard& card, const std::string& name);
    int write_name(TavlorCard& card, const std::string& name, const std::string& value);
    int list_names(const std::string& filter);
    int list_devices(TavlorCard& card);
    int i2c_read(TavlorCard& card, const std::vector<std::string>& operands);
    int i2c_write(TavlorCard& card, const std::vector<std::string>& operands);
    int monitor(TavlorCard& card, const std::vector<std::string>& operands);

    std::ostream& m_out;
    std::ostream& m_err;
    int m_cardNumber = 0;
};
