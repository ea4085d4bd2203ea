// The command line as a function from the argument vector to settings, lines and exit status.

#include "app/Options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using varek::app::Options;
using varek::app::ParseResult;
using varek::app::Settings;
using varek::app::SourceKind;

// Each table row gives an argument vector to Options::parse and states what must come back: the
// lines for standard output, the lines for standard error, the exit status and, where the program
// would go on to run, the settings. One parameterized test compares these in that order. The help
// text is too long to repeat in the rows, so they hold this marker, which expand() swaps for the
// output of Options::usage(). A separate test at the end checks parts of that text against
// literals.
const std::string HELP = "<help>";

// Lines are compared whole and in order within each stream; how output and error lines interleave
// is not checked.
struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> out;  // HELP stands for the whole help text
    std::vector<std::string> err;
    std::optional<int> status;  // none: the program goes on to run
    // Null in the rows that end with an exit status, whose settings are then not looked at.
    std::function<void(const Settings&)> check;
};

// The marker is replaced in place, so an expected error line followed by HELP becomes that error
// line followed by each usage line. Other lines pass through unchanged.
std::vector<std::string> expand(const std::vector<std::string>& lines)
{
    std::vector<std::string> result;
    for (const auto& line : lines) {
        if (line == HELP) {
            const auto help = Options::usage();
            result.insert(result.end(), help.begin(), help.end());
        } else {
            result.push_back(line);
        }
    }
    return result;
}

// Picks one stream's lines out of the mixed list and keeps their order, since the expected vectors
// are compared element by element.
std::vector<std::string> linesOf(const ParseResult& result, bool standardError)
{
    std::vector<std::string> lines;
    for (const auto& line : result.lines) {
        if (line.toStandardError == standardError) {
            lines.push_back(line.text);
        }
    }
    return lines;
}

// The vector comparison covers order and length as well as values, so a skipped number must leave
// no gap or placeholder behind.
void pcie(const Settings& s, std::vector<int> numbers)
{
    EXPECT_EQ(s.kind, SourceKind::PcieDma);
    EXPECT_EQ(s.sourceNumbers, numbers);
}

// HELP must stay defined above this table: objects in one source file are initialized in order of
// definition, and the rows copy its value.
const std::vector<Case> CASES = {
    {"NoArgumentVector", {}, {"### Datastream address parameter required"}, {}, 1, nullptr},
    {"NoSource", {"vorqi"}, {"### Datastream address parameter required"}, {}, 1, nullptr},
    {"Help", {"vorqi", "-h", "0"}, {HELP}, {}, 0, nullptr},
    {"HelpQuestionMark", {"vorqi", "-?"}, {HELP}, {}, 0, nullptr},
    {"Version", {"vorqi", "-V"}, {"Version 21051900"}, {}, 0, nullptr},
    {"UnknownOptionIsHelp", {"vorqi", "-x", "0"}, {HELP}, {"vorqi: invalid option -- 'x'"}, 0, nullptr},
    {"MissingArgumentIsHelp", {"vorqi", "0", "-t"}, {HELP}, {"vorqi: option requires an argument -- 't'"}, 0, nullptr},
    {"BadDuration", {"vorqi", "-t", "x", "0"}, {"### -t: error in argument", HELP}, {}, 1, nullptr},
    {"BadBufferSize", {"vorqi", "-b", "mb", "0"}, {"### -b: error in argument", HELP}, {}, 1, nullptr},
    {"NegativeBufferSize", {"vorqi", "-b", "-1", "0"}, {"### -b: error in argument", HELP}, {}, 1, nullptr},
    {"BadByteLimit", {"vorqi", "-B", "", "0"}, {"### -B: error in argument", HELP}, {}, 1, nullptr},
    {"BadControllerIndex", {"vorqi", "-c", "x", "0"}, {"### -c: error in argument", HELP}, {}, 1, nullptr},
    {"ControllerIndexOutOfRange",
     {"vorqi", "-c", "3", "0"},
     {"Select one of:", "  0 = 192.168.1.10", "  1 = 192.168.100.10", "  2 = 192.168.0.10",
      "### -c: argument not in range (0..2)"},
     {},
     1,
     nullptr},
    {"ControllerByIndexSelectsSlowControl",
     {"vorqi", "-c", "1", "192.168.100.10:0,1,2"},
     {"VAREK Controller @ 192.168.100.10", "Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) {
         // Index 1 selects the second listed controller. The source has that same address, and
         // this match makes it slow control rather than UDP.
         EXPECT_EQ(s.controllerAddress, "192.168.100.10");
         EXPECT_EQ(s.kind, SourceKind::SlowControl);
         EXPECT_EQ(s.sourceNumbers, (std::vector<int>{0, 1, 2}));
     }},
    {"ControllerByAddressPrintsNothing",
     {"vorqi", "-c", "10.1.2.3", "10.1.2.3"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) {
         EXPECT_EQ(s.kind, SourceKind::SlowControl);
         // Without a number list slow control falls back to number 0, where UDP falls back to
         // 8192.
         EXPECT_EQ(s.sourceNumbers, std::vector<int>{0});
     }},
    {"SameSourceWithoutControllerIsUdp",
     {"vorqi", "192.168.100.10:0,1,2"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) {
         // The source operand is the one from ControllerByIndexSelectsSlowControl; without -c the
         // same text means UDP.
         EXPECT_EQ(s.kind, SourceKind::Udp);
         EXPECT_EQ(s.sourceAddress, "192.168.100.10");
         EXPECT_EQ(s.sourceNumbers, (std::vector<int>{0, 1, 2}));
     }},
    {"UdpDefaultPort",
     {"vorqi", "192.168.100.1"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) {
         EXPECT_EQ(s.kind, SourceKind::Udp);
         EXPECT_EQ(s.sourceNumbers, std::vector<int>{8192});
     }},
    {"UdpEmptyPortList",
     {"vorqi", "127.0.0.1:"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { EXPECT_EQ(s.sourceNumbers, std::vector<int>{8192}); }},
    {"BadStreamNumbersAreSkipped",
     {"vorqi", "0,70000,x,2"},
     {"### Invalid stream number: 70000", "### No valid stream number: x,2", "Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) {
         // 70000 is reported and skipped. At x the message quotes the rest of the list, "x,2", yet
         // parsing goes on after the comma and still takes the 2.
         pcie(s, {0, 2});
     }},
    {"NumberTooLargeForAnyWidthIsInvalid",
     {"vorqi", "4294967296,-1"},
     {"### Invalid stream number: 4294967296", "### Invalid stream number: -1", "Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { pcie(s, {0}); }},
    {"NoValidStreamFallsBackToZero",
     {"vorqi", "abc"},
     {"### No valid stream number: abc", "Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { pcie(s, {0}); }},
    {"TenStreams",
     {"vorqi", "0,1,2,3,4,5,6,7,8,9"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) {
         pcie(s, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
     }},
    {"DestinationWithoutColon",
     {"vorqi", "0", "hostname"},
     {"### Expecting <hostname|address>:<port>, got: hostname"},
     {},
     1,
     nullptr},
    {"TooFewDestinations",
     {"vorqi", "0,1", "h:1"},
     {"Forward VAREK data", "### Define a destination for each source"},
     {},
     1,
     nullptr},
    {"BadDestinationPortsAreSkipped",
     {"vorqi", "0,1", "h:70000", "a:1", "b:x", ":2"},
     {"### Invalid port number: 70000", "### No valid port number: x", "Forward VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) {
         // Of the four operands h:70000 and b:x are dropped, which leaves one destination each for
         // sources 0 and 1. The size check must be fatal because the lines below index the vector.
         ASSERT_EQ(s.destinations.size(), 2u);
         EXPECT_EQ(s.destinations[0].host, "a");
         EXPECT_EQ(s.destinations[0].port, 1);
         // An empty host before the colon is accepted and kept as an empty string.
         EXPECT_EQ(s.destinations[1].host, "");
         EXPECT_EQ(s.destinations[1].port, 2);
     }},
    {"BufferCapped",
     {"vorqi", "-b", "40000", "0"},
     {"(buffer size capped to 32GB)", "Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { EXPECT_EQ(s.bufferSize, 34359738368ULL); }},
    {"BufferCapNotOverflowed",
     {"vorqi", "-b", "17592186044416", "0"},
     {"(buffer size capped to 32GB)", "Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { EXPECT_EQ(s.bufferSize, 34359738368ULL); }},
    {"BufferAtMaximum",
     {"vorqi", "-b", "32768", "0"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { EXPECT_EQ(s.bufferSize, 34359738368ULL); }},
    {"BufferZeroMeansDefault",
     {"vorqi", "-b", "0", "0"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { EXPECT_EQ(s.bufferSize, 0u); }},
    {"GroupedAndAttachedOptions",
     {"vorqi", "-DIb8", "-B2", "-t", "5x", "0"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) {
         // The group -DIb8 is read as -D, -I and -b with the value 8 attached.
         EXPECT_TRUE(s.debug);
         EXPECT_TRUE(s.useInterrupts);
         // Sizes on the command line count units of 1048576 bytes, so 8 becomes 8388608.
         EXPECT_EQ(s.bufferSize, 8u * 1048576);
         EXPECT_EQ(s.bytesToAcquire, 2u * 1048576);
         // Leading digits are enough: "5x" gives 5, whereas "x" in BadDuration is an error.
         EXPECT_EQ(s.duration, 5);
     }},
    {"ByteLimitSaturates",
     {"vorqi", "-B", "99999999999999999999", "0"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { EXPECT_EQ(s.bytesToAcquire, UINT64_MAX); }},
    {"DurationZeroIsUnlimited",
     {"vorqi", "-t", "0", "0"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { EXPECT_EQ(s.duration, 99999999); }},
    {"NegativeDurationKept",
     {"vorqi", "-t", "-3", "0"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { EXPECT_EQ(s.duration, -3); }},
    {"LastRepeatedOptionWins",
     {"vorqi", "-t", "3", "-t", "4", "0"},
     {"Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { EXPECT_EQ(s.duration, 4); }},
    {"OptionsAfterOperands",
     {"vorqi", "127.0.0.1:5000", "localhost:6000", "-t", "7"},
     {"Forward VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) {
         // The -t stands after both operands and still takes effect, so the first operand does not
         // end the options.
         EXPECT_EQ(s.duration, 7);
         EXPECT_EQ(s.sourceNumbers, std::vector<int>{5000});
         ASSERT_EQ(s.destinations.size(), 1u);
         EXPECT_EQ(s.destinations[0].port, 6000);
     }},
    {"DoubleDashEndsOptions",
     {"vorqi", "--", "-t"},
     {"### No valid stream number: -t", "Receive VAREK data"},
     {},
     std::nullopt,
     [](const Settings& s) { pcie(s, {0}); }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class AppOptions : public testing::TestWithParam<Case> {};

TEST_P(AppOptions, LinesStatusAndSettings)
{
    const Case& c = GetParam();
    const ParseResult result = Options::parse(c.argv);
    EXPECT_EQ(linesOf(result, false), expand(c.out));
    EXPECT_EQ(linesOf(result, true), c.err);
    // An empty optional equals only another empty one, so a row that goes on to run fails if parse
    // sets a status, even 0.
    EXPECT_EQ(result.exitStatus, c.status);
    // Calling an empty std::function would throw std::bad_function_call.
    if (c.check) {
        c.check(result.settings);
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CommandLines, AppOptions, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& item) { return item.param.name; });

// The table compares HELP with usage() itself and so cannot notice wrong wording; the literals
// here can.
TEST(AppOptionsHelp, ListsControllersAndExamples)
{
    const auto help = Options::usage();
    // Calling front() or back() on an empty vector is undefined, so an empty help text has to end
    // the test here.
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.front(), "vorqi version 21051900");
    EXPECT_EQ(help.back(), "               one destination for each given source address.");
    const std::vector<std::string> expected = {"               0 = 192.168.1.10", "               1 = 192.168.100.10",
                                               "               2 = 192.168.0.10",
                                               "               (only used to compare to <src-address>."};
    // Searches for the four lines as one unbroken run, so a changed order or a line put between
    // them fails too. The numbers are the indexes that -c takes.
    const auto at = std::search(help.begin(), help.end(), expected.begin(), expected.end());
    EXPECT_NE(at, help.end()) << "controller list missing from the help text";
    EXPECT_NE(
        std::find(help.begin(), help.end(), "               \"pcname.domain.nl:8000\" or \"192.168.100.2:1024\","),
        help.end());
}

}  // namespace
