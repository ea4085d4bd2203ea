/*
 * Parses in three stages, each reached only if the one before did not end the program: the
 * options, then the source operand, then the destination operands. The stages share one
 * ParseResult and the operand list that the option scan fills, so a -c placed after the source
 * address still counts when the source is classified. Messages are collected as lines, and an exit
 * status is set only when the program has to stop. Inside the parser a bool of true means "stop
 * here", not success. Numbers go through one prefix reader, so text after the digits is ignored in
 * all of them.
 */
#include "app/Options.h"

#include "net/HostPort.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

namespace varek::app {

// The position in this array is the number a user types after -c and the one the help text prints,
// so reordering the entries changes what existing command lines select.
const std::array<std::string_view, 3> CtrlAddr = {"192.168.1.10", "192.168.100.10", "192.168.0.10"};

namespace {

// A new option needs its letter here and a case in Parser::option(). The letters h and ? have no
// case of their own and reach the default branch, which prints the help; a letter added only here
// would do the same.
constexpr std::string_view OPTION_LETTERS = "bBcDh?ItV";
constexpr std::string_view LETTERS_WITH_ARGUMENT = "bBct";
// Bounds PCIe stream numbers as well as ports, as both pass through the same loop in readSource().
constexpr std::uint64_t MAX_PORT = 65535;
constexpr std::string_view DEFAULT_PROGRAM_NAME = "vorqi";

// Stops where the controller list begins: usage() prints the numbered CtrlAddr entries between
// this block and HELP_MIDDLE, so the help follows that array without being edited.
const char* const HELP_HEAD[] = {
    "Stream data from VAREK source(s) to designated host(s) plus port.",
    "Acquisition duration can be set in seconds, or depends on the amount",
    "of data to acquire.",
    "Every second a status line is displayed with data rates, data totals",
    "and memory buffer status.",
    "(NB: if no destinations are provided all data is simply consumed).",
    "",
    "",
    "Usage: vorqi [-h|V] [-D] [-b <size>] [-B <mb>] [-I] [-t <secs>] [-c <caddr>]",
    "             <src-address> [<dst-address> ...]",
    "",
    "  -h         : Show this help text.",
    "  -V         : Show version.",
    "  -D         : Debug mode on, i.e. output some additional info;",
    "               continue when memory buffer overflows.",
    "  -b <size>  : Receive buffer memory size (from cmem_rcc or heap) to use,",
    "               in MB (default 1024, max 32768).",
    "  -B <mb>    : Amount of data to acquire in MB",
    "               (by default DAQ is buffer-full or time limited).",
    "               DAQ duration is unlimited unless explicitly set by option -t",
    "               or until a buffer(-almost)-full condition arises.",
    "  -c <addr>  : (IP) address of the VAREK Controller,",
    "               or select by number from this predefined list:",
};

const char* const HELP_MIDDLE[] = {
    "               (only used to compare to <src-address>.",
    "  -I         : use (PCIe) interrupts to receive data (default: polling)",
    "  -t <secs>  : Number of seconds to run the data acquisition (default: 0=unlimited)",
    "               (also applies in combination with option -B).",
    "               Input of data is halted and when writing to file,",
    "               all data received is saved, before the application exits.",
    "               Select 0 for unlimited duration of acquisition.",
    " <src-address>: Datastream address(es): stream numbers separated by ',' (no spaces)",
    "               for PCIe streams, e.g. \"0,1\", or IP-number plus port(s),",
    "               e.g. \"192.168.100.1:8192,8193\".",
    "               NB: if <address> is the same as the Controller address (option -c)",
    "               the 'SC' (SlowControl) data path is used, i.e.:",
    "               port 0: from PACKETREADBOTTOM register (ca.50KB/s),",
    "               port 1: from PACKETREADTOP register (ca.50KB/s),",
    "               port 2: from VAREK Controller 'SC stream' (ca.500KB/s).",
    " <dst-address>:",
    "               Addresses in the form <hostname>:<port>, for example:",
    "               \"pcname.domain.nl:8000\" or \"192.168.100.2:1024\",",
    "               one destination for each given source address.",
};

std::string hex(std::uint32_t value)
{
    // A 32-bit value needs at most eight hex digits plus the terminator, so it fits. No prefix or
    // padding is added: VERSION_ID 0x21051900 becomes 21051900.
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

// A number read the way the C scanner reads "%u", "%llu" or "%d": leading white space, an
// optional sign and at least one digit; whatever follows the digits is ignored. Values too large
// for 64 bits saturate instead of wrapping.
struct LeadingNumber {
    bool negative = false;
    std::uint64_t magnitude = 0;
    std::size_t length = 0;

    // Rebuilds the number from its parsed form for messages: a plus sign, leading zeros and
    // trailing text are gone, and an oversized input shows as the 64-bit maximum.
    std::string text() const { return (negative ? "-" : "") + std::to_string(magnitude); }
};

std::optional<LeadingNumber> readLeadingNumber(std::string_view text)
{
    std::size_t i = 0;
    // The cast is needed because isspace and isdigit are undefined for negative values other than
    // EOF, which a plain char above 127 can become.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    LeadingNumber number;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        number.negative = text[i] == '-';
        ++i;
    }
    // Lets the check after the loop tell a missing number from a real zero: "-" yields nothing,
    // "0" yields magnitude 0.
    const std::size_t firstDigit = i;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so the product never wraps. The maximum ends in 15: with
        // 1844674407370955161 read so far, a 5 gives exactly the maximum, while a 6 exceeds the
        // limit and saturates. Once saturated, further digits leave the value there.
        number.magnitude = number.magnitude > (MAX - digit) / 10 ? MAX : number.magnitude * 10 + digit;
        ++i;
    }
    if (i == firstDigit) {
        return std::nullopt;
    }
    number.length = i;
    return number;
}

class Parser {
public:
    // Holds a reference to the caller's vector, which therefore has to outlive the parser;
    // Options::parse() creates and uses the parser within one statement.
    explicit Parser(const std::vector<std::string>& argv)
        : m_argv(argv)
        , m_program(argv.empty() ? std::string(DEFAULT_PROGRAM_NAME) : argv[0])
    {
    }

    // Moves the result out, so a parser is good for one run.
    ParseResult run()
    {
        if (!readOptions() && !readSource()) {
            readDestinations();
        }
        return std::move(m_result);
    }

private:
    void out(std::string text) { m_result.lines.push_back({false, std::move(text)}); }
    void err(std::string text) { m_result.lines.push_back({true, std::move(text)}); }

    // The one place that sets exitStatus. It returns true so that a caller can record the status
    // and stop in a single return statement.
    bool finish(int status)
    {
        m_result.exitStatus = status;
        return true;
    }

    bool help(int status)
    {
        for (auto& line : Options::usage()) {
            out(std::move(line));
        }
        return finish(status);
    }

    bool arg_error(char letter)
    {
        out(std::string("### -") + letter + ": error in argument");
        return help(1);
    }

    // Unlike arg_error(), reports the accepted range without appending the help text.
    bool arg_range(char letter, std::uint64_t low, std::uint64_t high)
    {
        out(std::string("### -") + letter + ": argument not in range (" + std::to_string(low) + ".." +
            std::to_string(high) + ")");
        return finish(1);
    }

    bool arg_index_to_ctrladdr(const std::string& argument)
    {
        const auto index = readLeadingNumber(argument);
        if (!index) {
            return arg_error('c');
        }
        if (!index->negative && index->magnitude < CtrlAddr.size()) {
            m_result.settings.controllerAddress = std::string(CtrlAddr[index->magnitude]);
            out("VAREK Controller @ " + m_result.settings.controllerAddress);
            return false;
        }
        out("Select one of:");
        for (std::size_t i = 0; i < CtrlAddr.size(); ++i) {
            out("  " + std::to_string(i) + " = " + std::string(CtrlAddr[i]));
        }
        return arg_range('c', 0, CtrlAddr.size() - 1);
    }

    // Handles one option; true when the program ends here.
    bool option(char letter, const std::string& argument)
    {
        Settings& s = m_result.settings;
        switch (letter) {
        case 'b': {
            const auto mb = readLeadingNumber(argument);
            if (!mb || mb->negative) {
                return arg_error(letter);
            }
            // Compares in megabytes before multiplying, so a huge or saturated number is capped
            // instead of wrapping to a small size.
            if (mb->magnitude > MAX_BUFFER_MB) {
                s.bufferSize = MAX_BUFFER_MB * MEBIBYTES;
                out("(buffer size capped to 32GB)");
            } else {
                s.bufferSize = mb->magnitude * MEBIBYTES;
            }
            return false;
        }
        case 'B': {
            const auto mb = readLeadingNumber(argument);
            if (!mb || mb->negative) {
                return arg_error(letter);
            }
            constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
            // MAX / MEBIBYTES is the largest count whose product still fits in 64 bits; anything
            // above it becomes the maximum byte count.
            s.bytesToAcquire = mb->magnitude > MAX / MEBIBYTES ? MAX : mb->magnitude * MEBIBYTES;
            return false;
        }
        case 't': {
            const auto secs = readLeadingNumber(argument);
            if (!secs) {
                return arg_error(letter);
            }
            // Clamping the magnitude to the positive 32-bit limit before applying the sign keeps
            // both the cast and the negation in range.
            constexpr std::uint64_t LIMIT = std::numeric_limits<std::int32_t>::max();
            const auto magnitude = static_cast<std::int32_t>(std::min(secs->magnitude, LIMIT));
            s.duration = secs->negative ? -magnitude : magnitude;
            return false;
        }
        case 'c':
            // A dot alone marks an address, which is stored as typed without further checks; this
            // text is later compared with the source address.
            if (argument.find('.') != std::string::npos) {
                s.controllerAddress = argument;
                return false;
            }
            return arg_index_to_ctrladdr(argument);
        case 'D':
            s.debug = true;
            return false;
        case 'I':
            s.useInterrupts = true;
            return false;
        case 'V':
            out("Version " + hex(VERSION_ID));
            return finish(0);
        default:
            return help(0);
        }
    }

    // Scans the options the way the POSIX option parser does on this platform: options and
    // operands may be mixed, "--" ends the options, letters may be grouped, and an option's
    // argument is the rest of its word or else the next word. Returns true when the program ends.
    bool readOptions()
    {
        bool optionsEnded = false;
        for (std::size_t i = 1; i < m_argv.size(); ++i) {
            const std::string& word = m_argv[i];
            // A single "-" is too short to be an option and counts as an operand. Since
            // optionsEnded is tested first, a second "--" is an operand too.
            if (optionsEnded || word.size() < 2 || word[0] != '-') {
                m_operands.push_back(word);
                continue;
            }
            if (word == "--") {
                optionsEnded = true;
                continue;
            }
            for (std::size_t k = 1; k < word.size(); ++k) {
                const char letter = word[k];
                if (OPTION_LETTERS.find(letter) == std::string_view::npos) {
                    err(m_program + ": invalid option -- '" + letter + "'");
                    return help(0);
                }
                if (LETTERS_WITH_ARGUMENT.find(letter) == std::string_view::npos) {
                    if (option(letter, "")) {
                        return true;
                    }
                    continue;
                }
                std::string argument;
                if (k + 1 < word.size()) {
                    argument = word.substr(k + 1);
                } else if (i + 1 < m_argv.size()) {
                    // Advancing i consumes the next word, so the outer loop does not read it
                    // again. It is taken even if it starts with a dash, which is how "-t -5"
                    // reaches the number reader.
                    argument = m_argv[++i];
                } else {
                    err(m_program + ": option requires an argument -- '" + letter + "'");
                    return help(0);
                }
                if (option(letter, argument)) {
                    return true;
                }
                break;
            }
        }
        // Zero stands for unlimited on the command line. Settings already starts at MAX_DAQ_TIME,
        // so this matters when -t gave 0.
        if (m_result.settings.duration == 0) {
            m_result.settings.duration = MAX_DAQ_TIME;
        }
        return false;
    }

    bool readSource()
    {
        if (m_operands.empty()) {
            out("### Datastream address parameter required");
            return finish(1);
        }
        Settings& s = m_result.settings;
        const std::string& argument = m_operands.front();
        std::string list = argument;
        std::string word = "stream";
        // The dot selects the address form. If the text does not split into host and port, all of
        // it becomes the address and the empty list leads to the default number below.
        if (argument.find('.') != std::string::npos) {
            const std::optional<varek::HostPortText> parts = varek::splitHostPort(argument);
            s.sourceAddress = parts ? parts->host : argument;
            list = parts ? parts->port : "";
            word = "port";
        }
        std::size_t at = 0;
        while (at < list.size()) {
            // Runs to the end of the list, not to the next comma; the number reader stops at the
            // comma by itself. The message for a missing number therefore shows the remaining
            // entries too.
            const std::string_view rest = std::string_view(list).substr(at);
            const auto number = readLeadingNumber(rest);
            if (!number) {
                out("### No valid " + word + " number: " + std::string(rest));
            } else if (number->negative || number->magnitude > MAX_PORT) {
                out("### Invalid " + word + " number: " + number->text());
            } else {
                s.sourceNumbers.push_back(static_cast<int>(number->magnitude));
            }
            const auto comma = list.find(',', at);
            at = comma == std::string::npos ? list.size() : comma + 1;
        }
        // The emptiness tests matter: with no -c and a source of "0", both addresses are empty and
        // would otherwise compare equal. The comparison is textual, so two spellings of one host
        // differ.
        if (!s.controllerAddress.empty() && !s.sourceAddress.empty() && s.controllerAddress == s.sourceAddress) {
            s.kind = SourceKind::SlowControl;
        } else if (!s.sourceAddress.empty()) {
            s.kind = SourceKind::Udp;
        } else {
            s.kind = SourceKind::PcieDma;
        }
        if (s.sourceNumbers.empty()) {
            // Guarantees at least one source, even if every entry was rejected.
            s.sourceNumbers.push_back(s.kind == SourceKind::Udp ? 8192 : 0);
        }
        return false;
    }

    bool readDestinations()
    {
        Settings& s = m_result.settings;
        for (std::size_t i = 1; i < m_operands.size(); ++i) {
            const std::string& argument = m_operands[i];
            const std::optional<varek::HostPortText> parts = varek::splitHostPort(argument);
            // A missing port ends parsing at once, whereas an unusable port number below only
            // drops that destination and leaves the verdict to the count check.
            if (!parts) {
                out("### Expecting <hostname|address>:<port>, got: " + argument);
                return finish(1);
            }
            const std::string& portText = parts->port;
            // vorqi reads the port as it reads every number: its leading digits.
            const auto port = readLeadingNumber(portText);
            if (!port) {
                out("### No valid port number: " + portText);
            } else if (port->negative || port->magnitude > MAX_PORT) {
                out("### Invalid port number: " + port->text());
            } else {
                s.destinations.push_back({parts->host, static_cast<int>(port->magnitude)});
            }
        }
        const bool forward = m_operands.size() > 1;
        out(forward ? "Forward VAREK data" : "Receive VAREK data");
        // RunControl::plans() indexes destinations by source position, so the counts have to
        // match. As there is at least one source, forwarding with no usable destination also fails
        // here; an empty destination list thus reaches the run only in receive-only mode.
        if (forward && s.destinations.size() != s.sourceNumbers.size()) {
            out("### Define a destination for each source");
            return finish(1);
        }
        return false;
    }

    const std::vector<std::string>& m_argv;
    std::string m_program;
    std::vector<std::string> m_operands;
    ParseResult m_result;
};

}  // namespace

ParseResult Options::parse(const std::vector<std::string>& argv)
{
    return Parser(argv).run();
}

std::vector<std::string> Options::usage()
{
    std::vector<std::string> lines;
    lines.push_back("vorqi version " + hex(VERSION_ID));
    lines.insert(lines.end(), std::begin(HELP_HEAD), std::end(HELP_HEAD));
    for (std::size_t i = 0; i < CtrlAddr.size(); ++i) {
        lines.push_back("               " + std::to_string(i) + " = " + std::string(CtrlAddr[i]));
    }
    lines.insert(lines.end(), std::begin(HELP_MIDDLE), std::end(HELP_MIDDLE));
    return lines;
}

}  // namespace varek::app
