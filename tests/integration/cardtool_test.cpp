/*
 * Runs vorqi-card as a separate process against an emulated card and checks its exit status and
 * both output streams. Most tests are tables of ToolCase rows that expect_case passes to run_tool
 * one at a time, each with its own emulator settings. The rows expect 2 for a malformed command
 * line, 1 for a request that fails later and 0 for success. The monitor tests instead keep the
 * output of a run and take it apart, with table_unit for the text table and json_values, which
 * needs python3, for the JSON form.
 */
#include "tests/integration/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using varek::test::binary;
using varek::test::ChildProcess;

struct Result {
    // An exiting process reports 0 to 255, so a Result that was never filled in cannot pass for a
    // finished run.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs vorqi-card with the emulator preloaded and the given VORQI_EMU_*
// settings, collecting both output streams; a run that outlives the deadline
// is reported as status -1.
Result run_tool(const std::vector<std::string>& args, const std::vector<std::string>& settings)
{
    std::vector<std::string> argv = {binary("vorqi-card")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess tool(argv, {true, settings});
    const auto status = tool.waitForExit(std::chrono::seconds(60));
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions work only in functions
    // returning void. The test goes on with status -1.
    EXPECT_TRUE(status.has_value()) << "vorqi-card did not finish within 60 s";
    return Result{status.value_or(-1), tool.out(), tool.err()};
}

// out and err are pieces of text to be found anywhere in the stream, not the whole of it. An empty
// out accepts any standard output, while an empty err demands that standard error is empty.
struct ToolCase {
    std::vector<std::string> args;
    std::vector<std::string> settings;
    int status;
    std::string out;
    std::string err;
};

void expect_case(const ToolCase& c)
{
    std::string line;
    for (const std::string& a : c.args) {
        line += a + " ";
    }
    // Adds the row's arguments to each failure message; without them a failure would not show
    // which row of the table it belongs to.
    SCOPED_TRACE(line);
    const Result r = run_tool(c.args, c.settings);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << "stdout was:\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << "stderr was:\n" << r.err;
    // Finding an empty string succeeds in any text, so the search above proves nothing for these
    // rows and the stream is compared exactly.
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    }
}

// The raw temperature 2048 is 0x800, which the register test reads back under that value and the
// JSON test sees converted to -21.1625 degrees.
const std::vector<std::string> CARD_182 = {"VORQI_EMU_CARD_TYPE=182", "VORQI_EMU_FPGA_TEMP=2048"};

TEST(CardTool, CommandLineMistakesExitWithTwo)
{
    // Several values sit just past a limit: 0x100 and 256 are one more than a byte can hold, and a
    // count of 3 is one above the maximum of 2. The "-1" after the register name must be rejected
    // as a value, not as an unknown option.
    const std::vector<ToolCase> cases = {
        {{}, {}, 2, "", "### vorqi-card: No command given\nTry 'vorqi-card --help'."},
        {{"frob"}, {}, 2, "", "### vorqi-card: Unknown command frob"},
        {{"-x", "info"}, {}, 2, "", "### vorqi-card: Unknown option -x"},
        {{"-d"}, {}, 2, "", "### vorqi-card: Option -d needs a card number"},
        {{"-d", "9", "info"}, {}, 2, "", "### vorqi-card: Invalid card number 9"},
        {{"read"}, {}, 2, "", "### vorqi-card: read takes one NAME"},
        {{"write", "STATUS_LEDS", "zz"}, {}, 2, "", "### vorqi-card: Invalid value zz"},
        {{"write", "STATUS_LEDS", "-1"}, {}, 2, "", "### vorqi-card: Invalid value -1"},
        {{"i2c-read", "0:0x40", "0x100"}, CARD_182, 2, "", "### vorqi-card: Invalid I2C register 0x100"},
        {{"i2c-read", "0:0x40", "0", "3"}, CARD_182, 2, "", "### vorqi-card: Invalid byte count 3 (1 or 2)"},
        {{"i2c-write", "0:0x40", "0", "256"}, CARD_182, 2, "", "### vorqi-card: Invalid data byte 256"},
        {{"monitor", "--yaml"}, CARD_182, 2, "", "### vorqi-card: monitor takes [--json] [--mask M]"},
    };
    for (const ToolCase& c : cases) {
        expect_case(c);
    }
    const Result help = run_tool({"--help"}, {});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 gives 0 only if the text starts with the usage line, so nothing may be
    // printed before it.
    EXPECT_EQ(help.out.rfind("Usage: vorqi-card [-d N] COMMAND [ARGUMENTS]\n", 0), 0u) << help.out;
}

TEST(CardTool, IdentityAndRegistersByName)
{
    const std::vector<ToolCase> cases = {
        {{"info"}, CARD_182, 0, "identity          DEZ182-\?\?\?\?-1x0CH-", ""},
        {{"-d", "0", "info"}, CARD_182, 0, "card type         182\nregister map      2.0\n", ""},
        {{"read", "card-type"}, CARD_182, 0, "CARD_TYPE = 0xb6 (182)\n", ""},
        {{"read", "fpga_core_temp"}, CARD_182, 0, "FPGA_CORE_TEMP = 0x800 (2048)\n", ""},
        {{"read", "FPGA_DNA"}, {"VORQI_EMU_FPGA_DNA=0xabc"}, 0, "FPGA_DNA = 0xabc (2748)\n", ""},
        {{"read", "generic_constants_descriptors"}, {}, 0, "GENERIC_CONSTANTS_DESCRIPTORS = ", ""},
        {{"write", "status-leds", "0x5a"}, {}, 0, "STATUS_LEDS <- 0x5a\n", ""},
        {{"write", "STATUS_LEDS", "300"},
         {},
         1,
         "",
         "### Bitfield STATUS_LEDS: value 300 (0x12c) out-of-range [0,0xFF]\n"},
        {{"write", "CARD_TYPE", "1"}, {}, 1, "", "### Bitfield CARD_TYPE not writeable!\n"},
        {{"write", "generic-constants", "1"}, {}, 1, "", "### Register \"generic-constants\" not writeable!\n"},
        {{"read", "rd-i2c"},
         {},
         1,
         "### Field name \"rd-i2c\" not found, suggestions are:\n  I2C_RD_I2C_RDEN\n  I2C_RD_I2C_EMPTY\n  "
         "I2C_RD_I2C_DOUT\n",
         "### Bitfield \"rd-i2c\" unknown\n"},
        {{"read", "i2c_rd"}, {}, 0, "I2C_RD = 0x100 (256)\n", ""},
        {{"write", "I2C_WR", "0x1ffffffff"}, {}, 0, "I2C_WR <- 0x1ffffffff\n", ""},
        {{"list", "vcc"}, {"VORQI_EMU_DEVICES=0"}, 0, "  FPGA_CORE_VCCAUX", ""},
        {{"info"}, {"VORQI_EMU_DEVICES=0"}, 1, "", "### Failed to open /dev/tavlor\n"},
    };
    for (const ToolCase& c : cases) {
        expect_case(c);
    }
}

TEST(CardTool, I2cByDeviceString)
{
    // Plants 0x2a in register 0 of the device at port 1, address 0x48. Reading it both by the name
    // temp_mgtavcc and as "1:0x48" shows that the two lead to the same device, and the row without
    // a register number shows that it may be left out.
    const std::vector<std::string> with_register = {"VORQI_EMU_CARD_TYPE=182", "VORQI_EMU_I2C_REGS=1:0x48:0x00=0x2a"};
    // Address 0x80 is the first beyond the 7-bit I2C range, which ends at 0x7f. Bad device strings
    // give status 1, whereas a bad register or byte count is a command-line mistake with status 2.
    const std::vector<ToolCase> cases = {
        {{"i2c-read", "power_12p0v", "0xfe", "2"}, CARD_182, 0, "0x54 0x49\n", ""},
        {{"i2c-read", "temp_mgtavcc"}, with_register, 0, "0x2a\n", ""},
        {{"i2c-read", "1:0x48", "0"}, with_register, 0, "0x2a\n", ""},
        {{"i2c-write", "0:0x40", "5", "0x12", "0x34"}, CARD_182, 0, "", ""},
        {{"i2c-read", "3:0x80"}, CARD_182, 1, "", "### Invalid I2C address\n"},
        {{"i2c-read", "x:0x50"}, CARD_182, 1, "", "### Invalid I2C port\n"},
        {{"i2c-read", "sfp1_1"}, {"VORQI_EMU_CARD_TYPE=709"}, 1, "", "### I2C device \"sfp1_1\" unknown\n"},
        {{"i2c-devices"},
         CARD_182,
         0,
         "  TEMP_LTM4642          TMP435                      0x4e  switches 0x2 0x0 0x0\n",
         ""},
        {{"i2c-devices"}, {"VORQI_EMU_CARD_TYPE=105"}, 1, "", "### No I2C devices are known for card type 105\n"},
    };
    for (const ToolCase& c : cases) {
        expect_case(c);
    }
}

// The unit printed after a field's value in the table: the last word of the
// first line, after the heading line that starts with section, that names the
// field.
std::string table_unit(const std::string& table, const std::string& section, const std::string& field)
{
    // The added newline lets a heading on the very first line match as well. It also shifts
    // positions by one, so the index of the newline found here is the index of the heading itself
    // in table.
    size_t at = ("\n" + table).find("\n" + section);
    if (at == std::string::npos) {
        // Failures come back as text that equals no unit, so the caller's comparison fails and
        // shows the reason.
        return "<no section " + section + ">";
    }
    // The blank after the name keeps "ch7" from matching a row called "ch7_712".
    at = table.find("\n  " + field + " ", at);
    if (at == std::string::npos) {
        return "<no field " + field + ">";
    }
    const size_t end = table.find('\n', at + 1);
    // Starts after the newline that was matched. If the table ends without one, end is npos and
    // substr shortens the oversized length to what is left.
    const std::string line = table.substr(at + 1, end - at - 1);
    return line.substr(line.rfind(' ') + 1);
}

// Reads text with a real JSON parser and prints, one per line, the values at
// the given paths ("fpga/temperature_degC", "ltc2991/0/ch1_A"); a parse
// error or a missing key ends with a Python error on standard error.
Result json_values(const std::string& json, const std::vector<std::string>& paths)
{
    // mkstemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/cardtool_json_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0) << "mkstemp failed";
    if (fd < 0) {
        return {};
    }
    EXPECT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
    close(fd);
    // The shell passes the script on unchanged because it stands in single quotes and uses only
    // double quotes inside. The paths are added without quotes, so they must be plain words. For
    // "ltc2991/0/name" the script takes the key "ltc2991", then element 0 because that value is a
    // list, then "name".
    std::string command = "python3 -c 'import json, sys\n"
                          "data = json.load(open(sys.argv[1]))\n"
                          "for path in sys.argv[2:]:\n"
                          "    value = data\n"
                          "    for key in path.split(\"/\"):\n"
                          "        value = value[int(key)] if isinstance(value, list) else value[key]\n"
                          "    print(value)' ";
    command += name;
    for (const std::string& path : paths) {
        command += " " + path;
    }
    // popen captures standard output only; joining the streams puts a Python error into
    // result.out, where the failure messages of the callers show it.
    command += " 2>&1";
    Result result;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        // Reads to the end before pclose, which waits for the child: closing the pipe early could
        // break off its output.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            result.out.append(buffer, n);
        }
        const int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Python opens the file by name, so it may be removed only after pclose has seen the process
    // end.
    unlink(name);
    return result;
}

TEST(CardTool, MonitorTableShowsTheUnitOfEveryValue)
{
    struct UnitCase {
        const char* card_type;
        const char* section;
        const char* field;
        const char* unit;
    };
    // Rows of one card type must stay together, because the tool is run again whenever the type
    // changes. A TMP435 row ends in raw bytes, so its expected last word is 0x35 and not a unit.
    // Channel 7 of the first LTC2991 is a current on card 712 but a voltage on 711.
    const std::vector<UnitCase> cases = {
        {"182", "FPGA", "temperature", "\u00b0C"},
        {"182", "FPGA", "vccint", "V"},
        {"182", "FPGA", "vccbram", "V"},
        {"182", "TMP435", "TEMP_MGTAVCC", "0x35"},
        {"182", "INA226", "POWER_12P0V", "m\u03a9"},
        {"712", "LTC2991-1", "ch1", "A"},
        {"712", "LTC2991-1", "ch2", "V"},
        {"712", "LTC2991-1", "temp_ch5", "\u00b0C"},
        {"712", "LTC2991-1", "ch7_712", "A"},
        {"712", "LTC2991-1", "ch8_712", "V"},
        {"712", "LTC2991-1", "temp_internal", "\u00b0C"},
        {"712", "LTC2991-1", "vcc", "V"},
        {"712", "LTC2991-2", "ch3", "A"},
        {"712", "LTC2991-2", "ch5_712", "A"},
        {"712", "LTC2991-2", "ch6", "V"},
        {"712", "LTC2991-2", "temp_ch7", "\u00b0C"},
        {"711", "LTC2991-1", "ch7_711", "V"},
        {"711", "LTC2991-2", "ch5_711", "V"},
    };
    std::string card_type;
    Result run;
    for (const UnitCase& c : cases) {
        SCOPED_TRACE(std::string(c.card_type) + " " + c.section + " " + c.field);
        // card_type starts out empty, so the first row triggers a run; the 712 rows then share a
        // single one.
        if (card_type != c.card_type) {
            card_type = c.card_type;
            run = run_tool({"monitor"}, {"VORQI_EMU_CARD_TYPE=" + card_type});
            ASSERT_EQ(run.status, 0) << run.out << run.err;
        }
        EXPECT_EQ(table_unit(run.out, c.section, c.field), c.unit) << run.out;
    }
    // Each temperature of a TMP435 row carries its unit, before the raw bytes.
    const Result tmp = run_tool({"monitor"}, CARD_182);
    // table_unit sees only the last word of a row, so the two units in the middle need this
    // comparison of the full line.
    EXPECT_NE(tmp.out.find("  TEMP_MGTAVCC    40.5000 \u00b0C    50.2500 \u00b0C  0x00   0x55 0x35\n"),
              std::string::npos)
        << tmp.out;
}

TEST(CardTool, MonitorJsonParsesWithUnitsInTheKeys)
{
    const Result on_182 = run_tool({"monitor", "--json"}, CARD_182);
    ASSERT_EQ(on_182.status, 0) << on_182.err;
    const Result values_182 = json_values(on_182.out, {"card_type", "fpga/temperature_degC", "fpga/vccint_V",
                                                       "ina226/0/name", "ina226/0/config", "ina226/1/rshunt_mOhm",
                                                       "tmp435/0/local_temp_degC", "tmp435/6/remote_temp_degC"});
    EXPECT_EQ(values_182.status, 0) << values_182.out << "\nin:\n" << on_182.out;
    // One value per line in the order of the paths. Numbers appear as Python prints them, so the
    // table's 40.5000 is 40.5 here.
    EXPECT_EQ(values_182.out, "182\n-21.1625\n0.9997559\nPOWER_12P0V\n16679\n0.25\n40.5\n56.25\n");

    const Result on_712 = run_tool({"monitor", "--json"}, {"VORQI_EMU_CARD_TYPE=712"});
    ASSERT_EQ(on_712.status, 0) << on_712.err;
    const Result values_712 =
        json_values(on_712.out, {"ltc2991/0/name", "ltc2991/0/ch1_A", "ltc2991/0/temp_ch5_degC", "ltc2991/1/ch5_712_A",
                                 "ltc2991/1/temp_ch7_degC", "ltc2991/1/vcc_V"});
    EXPECT_EQ(values_712.status, 0) << values_712.out << "\nin:\n" << on_712.out;
    // Only the first value is compared. The other paths need only exist, as a missing key already
    // makes the status above nonzero.
    EXPECT_EQ(values_712.out.substr(0, values_712.out.find('\n')), "LTC2991-1") << values_712.out;

    // Only what the mask read is there, and the object still parses.
    const Result fpga_only = run_tool({"monitor", "--mask", "1", "--json"}, CARD_182);
    EXPECT_EQ(fpga_only.status, 0);
    // A group outside the mask must be left out entirely, key included, and not appear as an empty
    // list.
    EXPECT_EQ(fpga_only.out.find("ina226"), std::string::npos) << fpga_only.out;
    EXPECT_EQ(json_values(fpga_only.out, {"fpga/vccaux_V"}).status, 0) << fpga_only.out;
}

}  // namespace
