/*
 * Parses one command line, carries it out against a readout card and turns the outcome into an
 * exit status. run takes the leading options; dispatch checks the operand count, opens the card if
 * the command needs one, with the lock it calls for, and passes it to that command's method.
 * Numbers typed by the user go through parse_number and stay 64 bits wide until their range is
 * checked. Wrong usage comes back as a status from usage_error, while a TavlorException from the
 * card travels up to run and becomes EXIT_CARD_ERROR.
 */
#include "tools/CardTool.h"

#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "card/I2cDevices.h"
#include "tools/MonitorReport.h"
#include "card/MonitoringData.h"
#include "card/RegisterMap.h"
#include "card/TavlorCard.h"
#include "tools/ToolArgs.h"

namespace {

constexpr unsigned LOCK_NONE = 0;
// I2C traffic of two users would interleave on the one command FIFO.
constexpr unsigned LOCK_I2C = 1u << 2;
// USAGE quotes this default as the number 5, so a change here needs the text changed too.
constexpr uint32_t DEFAULT_MONITOR_MASK = MONITOR_MASK_FPGA | MONITOR_MASK_BOARD;
constexpr uint64_t MAX_BYTE = 0xFF;
// Both sizes the buffer in i2c_read and bounds the count accepted there, so a permitted count
// cannot overrun the buffer.
constexpr int MAX_I2C_READ = 2;

constexpr const char* USAGE =
    "Usage: vorqi-card [-d N] COMMAND [ARGUMENTS]\n"
    "Shows a readout card's identity, reads and writes its registers by name,\n"
    "talks to the devices on its I2C buses and prints its health.\n"
    "\n"
    "Commands:\n"
    "  info                            identity of the card\n"
    "  list [TEXT]                     registers and bit fields (only those containing TEXT)\n"
    "  read NAME                       value of a register or bit field\n"
    "  write NAME VALUE                write a register or bit field\n"
    "  i2c-devices                     I2C devices known for the card's type\n"
    "  i2c-read DEVICE [REG [N]]       read N bytes (1 or 2; default 1) from register REG (default 0)\n"
    "  i2c-write DEVICE REG BYTE [BYTE]\n"
    "                                  write one or two data bytes to register REG\n"
    "  monitor [--json] [--mask M]     health snapshot; mask bit 0: FPGA, bit 2: board monitors\n"
    "                                  (default 5)\n"
    "\n"
    "Options:\n"
    "  -d N           card number (default 0)\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "Names ignore case and take \"-\" for \"_\". DEVICE is a name from i2c-devices,\n"
    "PORT:ADDRESS or PORT1:PORT2:ADDRESS. Numbers are decimal, 0x hexadecimal or\n"
    "0 octal. Exit status: 0 done, 1 the card or a device reported an error,\n"
    "2 the command line is wrong.\n";

// Formats in a stream of its own, so std::hex does not stick to the caller's stream. The result is
// one string, which lets a caller's setw pad prefix and digits together: 255 gives "0xff".
std::string hex(uint64_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

std::string description_head(const char* description)
{
    // A null description becomes empty text. Without a newline, find returns npos and substr keeps
    // the whole string.
    const std::string text = description != nullptr ? description : "";
    return text.substr(0, text.find('\n'));
}

std::string bits(const regmap_bitfield_entry_t& field)
{
    // The trigger marker is a special hi_bit value, not a bit position, so it has to be tested
    // before hi_bit is compared or printed. Otherwise a field from bit 4 to bit 7 gives "7..4" and
    // a single bit just its number.
    if (field.hi_bit == REGMAP_TRIGGER_HI_BIT) {
        return "trigger";
    }
    if (field.hi_bit == field.lo_bit) {
        return std::to_string(field.lo_bit);
    }
    return std::to_string(field.hi_bit) + ".." + std::to_string(field.lo_bit);
}

const char* access_text(uint32_t access)
{
    return (access & REGMAP_REG_WRITE) != 0 ? "RW" : "R";
}

}  // namespace

// Keeps references to both streams, so they must outlive this object.
CardTool::CardTool(std::ostream& out, std::ostream& err)
    : m_out(out)
    , m_err(err)
{
}

std::optional<uint64_t> CardTool::parse_number(const std::string& text)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest 64-bit
    // value; this filter refuses such text first.
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEFxX") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // errno catches values beyond 64 bits, which is why it is cleared before the call. The end
    // check refuses text that is only partly a number: "08" stops after the octal 0, and "12ab"
    // after the 12.
    if (errno != 0 || end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Returns the status as well as printing, so that callers can report and leave in one return
// statement.
int CardTool::usage_error(const std::string& message)
{
    m_err << varek::tools::ToolArgs::usageError("vorqi-card", message) << std::endl;
    return EXIT_USAGE;
}

int CardTool::run(const std::vector<std::string>& args)
{
    size_t next = 0;
    // Only options ahead of the command are taken here; the first argument without a leading dash,
    // or an empty one, ends the loop and becomes the command. Options act in order, so "-d 2 -h"
    // prints the help, and of several -d the last one counts.
    while (next < args.size() && !args[next].empty() && args[next][0] == '-') {
        const std::string& option = args[next];
        if (option == "-h" || option == "--help") {
            m_out << USAGE << std::flush;
            return EXIT_OK;
        }
        if (option == "-V" || option == "--version") {
            m_out << varek::tools::ToolArgs::versionLine("vorqi-card") << std::endl;
            return EXIT_OK;
        }
        if (option != "-d") {
            return usage_error("Unknown option " + option);
        }
        if (next + 1 >= args.size()) {
            return usage_error("Option -d needs a card number");
        }
        const std::optional<uint64_t> number = parse_number(args[next + 1]);
        // Compared at full width before the cast to int, so a huge number cannot wrap round to a
        // valid card number.
        if (!number || *number >= static_cast<uint64_t>(MAX_DEVICES)) {
            return usage_error("Invalid card number " + args[next + 1]);
        }
        m_cardNumber = static_cast<int>(*number);
        next += 2;
    }
    if (next >= args.size()) {
        return usage_error("No command given");
    }
    // Skips the command word itself; if it was the last argument, the range is empty.
    const std::vector<std::string> operands(args.begin() + static_cast<long>(next) + 1, args.end());
    try {
        return dispatch(args[next], operands);
    } catch (const TavlorException& e) {
        // By now unwinding has destroyed the TavlorCard that was local to dispatch. Other
        // exception types are not caught here and leave run.
        m_err << "### " << e.what() << std::endl;
        return EXIT_CARD_ERROR;
    }
}

// Operand counts are checked before a card is opened, and the command methods index their operands
// relying on those checks. Each TavlorCard is local to its branch, so it lives until the command's
// method has returned.
int CardTool::dispatch(const std::string& command, const std::vector<std::string>& operands)
{
    const size_t n = operands.size();
    // Works from the compiled-in register map alone, so it opens no card and ignores the card
    // number.
    if (command == "list") {
        return n <= 1 ? list_names(n == 1 ? operands[0] : "") : usage_error("list takes at most one TEXT");
    }
    if (command == "info" || command == "i2c-devices") {
        if (n != 0) {
            return usage_error(command + " takes no arguments");
        }
        TavlorCard card;
        card.card_open(m_cardNumber, LOCK_NONE);
        return command == "info" ? show_info(card) : list_devices(card);
    }
    if (command == "read") {
        if (n != 1) {
            return usage_error("read takes one NAME");
        }
        TavlorCard card;
        card.card_open(m_cardNumber, LOCK_NONE);
        return read_name(card, operands[0]);
    }
    if (command == "write") {
        if (n != 2) {
            return usage_error("write takes a NAME and a VALUE");
        }
        // Refuses a bad number before the card is opened; write_name relies on this check when it
        // dereferences the parsed value.
        if (!parse_number(operands[1])) {
            return usage_error("Invalid value " + operands[1]);
        }
        TavlorCard card;
        card.card_open(m_cardNumber, LOCK_NONE);
        return write_name(card, operands[0], operands[1]);
    }
    if (command == "i2c-read" || command == "i2c-write" || command == "monitor") {
        if (command == "i2c-read" && (n < 1 || n > 3)) {
            return usage_error("i2c-read takes DEVICE [REG [N]]");
        }
        if (command == "i2c-write" && (n < 3 || n > 4)) {
            return usage_error("i2c-write takes DEVICE REG BYTE [BYTE]");
        }
        TavlorCard card;
        // The I2C commands and monitor share this branch because they all open the card with
        // LOCK_I2C, whereas the branches above take no lock. The operands themselves are parsed
        // only after the card is open.
        card.card_open(m_cardNumber, LOCK_I2C);
        if (command == "i2c-read") {
            return i2c_read(card, operands);
        }
        if (command == "i2c-write") {
            return i2c_write(card, operands);
        }
        return monitor(card, operands);
    }
    return usage_error("Unknown command " + command);
}

int CardTool::show_info(TavlorCard& card)
{
    const uint64_t version = card.cfg_get_option("REG_MAP_VERSION");
    // setw pads only the next item, but std::left would persist, so the alignment is set back to
    // right before the value is printed.
    const auto row = [this](const char* label) -> std::ostream& {
        return m_out << std::left << std::setw(18) << label << std::right;
    };
    row("card") << m_cardNumber << "\n";
    row("identity") << card.id_string() << "\n";
    row("card type") << card.card_type() << "\n";
    // The low eight bits are the minor number and everything above them the major: 0x0502 prints
    // as 5.2.
    row("register map") << (version >> 8) << "." << (version & 0xFF) << "\n";
    row("firmware type") << card.firmware_type_string() << "\n";
    row("build") << hex(card.cfg_get_option("BOARD_ID_TIMESTAMP")) << "\n";
    row("git hash") << hex(card.cfg_get_option("GIT_HASH")) << "\n";
    row("endpoints") << card.cfg_get_option("NUMBER_OF_PCIE_ENDPOINTS") << "\n";
    row("descriptors") << card.cfg_get_option("GENERIC_CONSTANTS_DESCRIPTORS") << "\n";
    row("interrupts") << card.cfg_get_option("GENERIC_CONSTANTS_INTERRUPTS") << "\n";
    row("max TLP") << card.dma_max_tlp_bytes() << " bytes\n";
    row("locks of others") << TavlorCard::lockbits2string(card.get_lock_mask(m_cardNumber)) << std::endl;
    return EXIT_OK;
}

// A name that is both a register and its only bit field is taken as the
// field, so that a write gets the field's range check.
int CardTool::read_name(TavlorCard& card, const std::string& name)
{
    const regmap_bitfield_entry_t* field = TavlorCard::cfg_bitfield(name.c_str());
    const regmap_register_entry_t* reg = TavlorCard::cfg_register(name.c_str());
    // Taken only when the name is a register and no field. The output uses the name from the map
    // entry, not the text as typed.
    if (field == nullptr && reg != nullptr) {
        const uint64_t value = card.cfg_get_reg(name.c_str());
        m_out << reg->name << " = " << hex(value) << " (" << value << ")" << std::endl;
        return EXIT_OK;
    }
    const uint64_t value = card.cfg_get_option(name.c_str(), true);
    m_out << field->name << " = " << hex(value) << " (" << value << ")" << std::endl;
    return EXIT_OK;
}

int CardTool::write_name(TavlorCard& card, const std::string& name, const std::string& value_text)
{
    // Dereferenced without a test because dispatch has already parsed the same text successfully.
    const uint64_t value = *parse_number(value_text);
    const regmap_bitfield_entry_t* field = TavlorCard::cfg_bitfield(name.c_str());
    const regmap_register_entry_t* reg = TavlorCard::cfg_register(name.c_str());
    if (field == nullptr && reg != nullptr) {
        card.cfg_set_reg(name.c_str(), value);
        // Shows the value that was requested; nothing is read back from the card.
        m_out << reg->name << " <- " << hex(value) << std::endl;
        return EXIT_OK;
    }
    card.cfg_set_option(name.c_str(), value, true);
    m_out << field->name << " <- " << hex(value) << std::endl;
    return EXIT_OK;
}

int CardTool::list_names(const std::string& filter)
{
    // The filter is normalised once and then sought as a plain substring of the table names, which
    // are compared as they stand. An empty string is found in every name, so it lists everything.
    const std::string wanted = RegisterMap::normalise(filter.c_str());
    const auto shown = [&wanted](const char* name) { return std::string(name).find(wanted) != std::string::npos; };
    m_out << "Registers (BAR2)\n";
    // Both map tables end with an entry whose name is null; the loops have no other bound.
    for (const regmap_register_entry_t* r = regmap_bar2_registers; r->name != nullptr; ++r) {
        if (shown(r->name)) {
            m_out << "  " << std::left << std::setw(40) << r->name << std::setw(8) << hex(r->offset)
                  << access_text(r->access) << "\n";
        }
    }
    m_out << "Bit fields\n";
    for (const regmap_bitfield_entry_t* f = regmap_bar2_bitfields; f->name != nullptr; ++f) {
        if (shown(f->name)) {
            m_out << "  " << std::left << std::setw(40) << f->name << std::setw(8) << hex(f->offset) << std::setw(9)
                  << bits(*f) << std::setw(4) << access_text(f->access) << description_head(f->description) << "\n";
        }
    }
    // Undoes the std::left set in the rows, since m_out belongs to the caller and would keep it.
    m_out << std::right << std::flush;
    return EXIT_OK;
}

int CardTool::list_devices(TavlorCard& card)
{
    // The table is chosen by card type, which is why this listing needs an open card. A null table
    // is reported as a card error, not as wrong usage.
    const i2c_device_entry_t* table = I2cDevices::table_for(card.card_type());
    if (table == nullptr) {
        m_err << "### No I2C devices are known for card type " << card.card_type() << std::endl;
        return EXIT_CARD_ERROR;
    }
    for (const i2c_device_entry_t* e = table; e->name != nullptr; ++e) {
        m_out << "  " << std::left << std::setw(22) << e->name << std::setw(28) << e->model << hex(e->address)
              << "  switches " << hex(e->switch1) << " " << hex(e->switch2) << " " << hex(e->switch3) << "\n";
    }
    m_out << std::right << std::flush;
    return EXIT_OK;
}

int CardTool::i2c_read(TavlorCard& card, const std::vector<std::string>& operands)
{
    // The defaults stand in for omitted operands and pass the checks below. A failing check
    // therefore means the operand was given, so quoting operands[1] or operands[2] in the message
    // stays within the vector.
    std::optional<uint64_t> reg = uint64_t{0};
    std::optional<uint64_t> count = uint64_t{1};
    if (operands.size() > 1) {
        reg = parse_number(operands[1]);
    }
    if (operands.size() > 2) {
        count = parse_number(operands[2]);
    }
    if (!reg || *reg > MAX_BYTE) {
        return usage_error("Invalid I2C register " + operands[1]);
    }
    if (!count || *count < 1 || *count > static_cast<uint64_t>(MAX_I2C_READ)) {
        return usage_error("Invalid byte count " + operands[2] + " (1 or 2)");
    }
    unsigned char buffer[MAX_I2C_READ] = {0, 0};
    card.i2c_read(operands[0].c_str(), static_cast<uint8_t>(*reg), buffer, static_cast<int>(*count));
    for (uint64_t i = 0; i < *count; ++i) {
        // The conversion to unsigned makes the stream print a number instead of a character. Width
        // applies to one item only, but base and fill persist and are restored after each byte; 10
        // and 255 print as "0x0a 0xff".
        m_out << (i > 0 ? " " : "") << "0x" << std::hex << std::setw(2) << std::setfill('0') << unsigned{buffer[i]}
              << std::dec << std::setfill(' ');
    }
    m_out << std::endl;
    return EXIT_OK;
}

int CardTool::i2c_write(TavlorCard& card, const std::vector<std::string>& operands)
{
    const std::optional<uint64_t> reg = parse_number(operands[1]);
    if (!reg || *reg > MAX_BYTE) {
        return usage_error("Invalid I2C register " + operands[1]);
    }
    unsigned char data[2] = {0, 0};
    // dispatch admits three or four operands, so i - 2 is 0 or 1 and fits data. All bytes are
    // parsed before the transfer, so a bad second byte means nothing is written.
    for (size_t i = 2; i < operands.size(); ++i) {
        const std::optional<uint64_t> byte = parse_number(operands[i]);
        if (!byte || *byte > MAX_BYTE) {
            return usage_error("Invalid data byte " + operands[i]);
        }
        data[i - 2] = static_cast<unsigned char>(*byte);
    }
    if (operands.size() == 3) {
        card.i2c_write(operands[0].c_str(), static_cast<uint8_t>(*reg), static_cast<uint8_t>(data[0]));
    } else {
        card.i2c_write(operands[0].c_str(), static_cast<uint8_t>(*reg), data, 2);
    }
    return EXIT_OK;
}

int CardTool::monitor(TavlorCard& card, const std::vector<std::string>& operands)
{
    bool json = false;
    uint32_t mask = DEFAULT_MONITOR_MASK;
    for (size_t i = 0; i < operands.size(); ++i) {
        if (operands[i] == "--json") {
            json = true;
        } else if (operands[i] == "--mask" && i + 1 < operands.size()) {
            // Steps i onto the mask value so the loop does not read it as an option. A --mask in
            // last place has no value and falls through to the usage error.
            const std::optional<uint64_t> value = parse_number(operands[++i]);
            if (!value || *value > UINT32_MAX) {
                return usage_error("Invalid mask " + operands[i]);
            }
            mask = static_cast<uint32_t>(*value);
        } else {
            return usage_error("monitor takes [--json] [--mask M]");
        }
    }
    // The same mask goes to the snapshot and to the report, so the printer knows which groups were
    // requested.
    const monitoring_data_t data = card.get_monitoring_data(mask);
    if (json) {
        MonitorReport::print_json(m_out, data, card.card_type(), mask);
    } else {
        MonitorReport::print_table(m_out, data, card.card_type(), mask);
    }
    return EXIT_OK;
}
