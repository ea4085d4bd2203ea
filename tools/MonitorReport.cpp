/*
 * Turns one monitoring snapshot into either an aligned text table or a one-line JSON object. Both
 * printers ask the same three predicates which groups to show, so the two forms agree on what the
 * mask and card type allow. The LTC2991 readings are first built as rows of field, value and unit,
 * and both forms walk those rows. The FPGA, INA226 and TMP435 groups are written out separately in
 * each printer, so a new field there has to be added in both places.
 */
#include "tools/MonitorReport.h"

#include <cmath>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Counts of the TMP435 fraction per degree. It is a double so that dividing an integer fraction by
// it keeps the decimals.
constexpr double TMP435_FRACTION_UNIT = 10000.0;

// The unit of a value: as the table prints it after the number, and as the
// JSON form appends it to the key ("vcc_V"), so that JSON numbers stay plain.
struct Unit {
    // The two spellings differ where the symbol is not ASCII: the table shows the degree or omega
    // sign, while JSON keys stay plain ASCII.
    const char* table;
    const char* key;
};
constexpr Unit VOLT{"V", "V"};
constexpr Unit AMPERE{"A", "A"};
constexpr Unit CELSIUS{"\u00b0C", "degC"};
// The shunt resistances of the power monitors are given in milliohms.
constexpr Unit MILLIOHM{"m\u03a9", "mOhm"};

// One value of a row. The field name is held as a bare pointer, so it must outlive the row; the
// row builders pass string literals.
struct Reading {
    const char* field;
    float value;
    Unit unit;
};
using Row = std::vector<Reading>;

// Channel pairs of an LTC2991 measure a current (through the sense
// amplifier's scale) and a voltage; the conversions in the card class decide
// which is which, and the units here follow them.
Row ltc1_row(const ltc1_parameters_t& l, uint32_t card_type)
{
    // The order of the entries is the order of the output in both forms.
    Row row = {{"ch1", l.ch1, AMPERE},
               {"ch2", l.ch2, VOLT},
               {"ch3", l.ch3, AMPERE},
               {"ch4", l.ch4, VOLT},
               {"temp_ch5", l.temp_ch5, CELSIUS}};
    // On a 712, channel 7 is a current and channel 8 a voltage; in the other branch both are
    // voltages and come from different fields. Any type but 712 lands in that branch, so callers
    // check has_ltc() first, which admits just 711 and 712.
    if (card_type == 712) {
        row.insert(row.end(), {{"ch7_712", l.ch7_712, AMPERE}, {"ch8_712", l.ch8_712, VOLT}});
    } else {
        row.insert(row.end(), {{"ch7_711", l.ch7_711, VOLT}, {"ch8_711", l.ch8_711, VOLT}});
    }
    row.insert(row.end(), {{"temp_internal", l.temp_internal, CELSIUS}, {"vcc", l.vcc, VOLT}});
    return row;
}

Row ltc2_row(const ltc2_parameters_t& l, uint32_t card_type)
{
    Row row = {{"ch1", l.ch1, AMPERE}, {"ch2", l.ch2, VOLT}, {"ch3", l.ch3, AMPERE}, {"ch4", l.ch4, VOLT}};
    if (card_type == 712) {
        // Here it is channel 5 that changes its meaning with the card: a current on a 712, a
        // voltage otherwise.
        row.push_back({"ch5_712", l.ch5_712, AMPERE});
    } else {
        row.push_back({"ch5_711", l.ch5_711, VOLT});
    }
    row.insert(row.end(), {{"ch6", l.ch6, VOLT},
                           {"temp_ch7", l.temp_ch7, CELSIUS},
                           {"temp_internal", l.temp_internal, CELSIUS},
                           {"vcc", l.vcc, VOLT}});
    return row;
}

// Joins field and unit into a quoted key: "vcc" with VOLT gives "vcc_V", "temp_ch5" with CELSIUS
// gives "temp_ch5_degC". Nothing is escaped here, so both parts must be plain text without quotes
// or backslashes.
std::string json_key(const char* field, Unit unit)
{
    return std::string("\"") + field + "_" + unit.key + "\"";
}

// Adds the scaled fraction to the whole degrees: 25 and 5000 give 25.5. The fraction is added
// upwards for negative degrees too, so -5 and 2500 give -4.75.
double tmp435_degrees(int32_t whole, int32_t fraction)
{
    return whole + fraction / TMP435_FRACTION_UNIT;
}

// Formats in a stream of its own, so that the hex base and zero fill do not stick to the caller's
// stream. The width counts the digits after "0x" and is a minimum: 0x1f at width 4 gives "0x001f",
// and a longer value is printed in full.
std::string hex(uint64_t value, int width)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::setfill('0') << std::setw(width) << value;
    return text.str();
}

// JSON has no NaN or infinity, so such a reading becomes null.
std::string json_number(double value)
{
    if (!std::isfinite(value)) {
        return "null";
    }
    // A fresh stream keeps the caller's fixed notation and precision out of the JSON. Seven is the
    // number of significant digits, not of decimals: 12.5 stays "12.5" and 1234567.8 becomes
    // "1234568".
    std::ostringstream text;
    text << std::setprecision(7) << value;
    return text.str();
}

std::string json_string(const std::string& value)
{
    std::string quoted = "\"";
    // The bytes are taken as unsigned because a signed char of 0x80 or more would be negative,
    // pass the test for control characters and be escaped. This way the bytes of UTF-8 text go
    // through unchanged.
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            quoted += hex(c, 4).replace(0, 2, "\\u");
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

void table_row(std::ostream& out, const std::string& name, const Row& row)
{
    out << name << "\n";
    for (const Reading& reading : row) {
        // The width applies to just the next item, so it is set again for the name and for the
        // number; alignment and precision stay until changed.
        out << "  " << std::left << std::setw(16) << reading.field << std::right << std::fixed << std::setprecision(4)
            << std::setw(12) << reading.value << " " << reading.unit.table << "\n";
    }
}

// The name comes first, so each reading can be written with a leading comma, and a row without
// readings is still a valid object.
void json_row(std::ostream& out, const std::string& name, const Row& row)
{
    out << "{\"name\": " << json_string(name);
    for (const Reading& reading : row) {
        out << ", " << json_key(reading.field, reading.unit) << ": " << json_number(reading.value);
    }
    out << "}";
}

}  // namespace

// The FPGA group depends on the mask alone, whatever the card type.
bool MonitorReport::has_fpga(uint32_t mask)
{
    return (mask & MONITOR_MASK_FPGA) != 0;
}

// Needs the board bit and one of the two card types. has_power() uses the same bit with type 182,
// so the two groups cannot appear together.
bool MonitorReport::has_ltc(uint32_t card_type, uint32_t mask)
{
    return (mask & MONITOR_MASK_BOARD) != 0 && (card_type == 711 || card_type == 712);
}

bool MonitorReport::has_power(uint32_t card_type, uint32_t mask)
{
    return (mask & MONITOR_MASK_BOARD) != 0 && card_type == 182;
}

void MonitorReport::print_table(std::ostream& out, const monitoring_data_t& data, uint32_t card_type, uint32_t mask)
{
    const std::ios::fmtflags saved = out.flags();
    if (has_fpga(mask)) {
        // The temperature is shown with two decimals; the precision is then raised to four for the
        // voltages that follow.
        out << "FPGA\n" << std::fixed << std::setprecision(2);
        out << "  temperature     " << std::setw(12) << data.fpga_core_temp << " " << CELSIUS.table << "\n"
            << std::setprecision(4);
        out << "  vccint          " << std::setw(12) << data.fpga_core_vccint << " " << VOLT.table << "\n";
        out << "  vccaux          " << std::setw(12) << data.fpga_core_vccaux << " " << VOLT.table << "\n";
        out << "  vccbram         " << std::setw(12) << data.fpga_core_vccbram << " " << VOLT.table << "\n";
        out << "  dna             " << hex(data.fpga_dna, 16) << "\n";
    }
    if (has_ltc(card_type, mask)) {
        table_row(out, data.ltc1.name, ltc1_row(data.ltc1, card_type));
        table_row(out, data.ltc2.name, ltc2_row(data.ltc2, card_type));
    }
    if (has_power(card_type, mask)) {
        // The INA226 registers are shown as the chip holds them, without a unit.
        out << std::left << std::setw(16) << "INA226"
            << "config  shunt   bus     power   current calib   manuf"
            << "   rshunt (registers raw)\n";
        for (const ina226_parameters_t& ina : data.ina226) {
            // An entry without a name is an unused slot and is left out, in the JSON form as well.
            if (ina.name.empty()) {
                continue;
            }
            out << "  " << std::left << std::setw(14) << ina.name;
            for (int32_t value : {ina.config, ina.shunt_voltage, ina.bus_voltage, ina.power, ina.current,
                                  ina.calibration, ina.manufacturer_id}) {
                // The values are held in 32-bit integers. Cutting them to 16 bits keeps a negative
                // one in its column: -1 prints as 0xffff instead of sixteen digits. The JSON form
                // prints the same fields in decimal, without the cut.
                out << std::left << std::setw(8) << hex(static_cast<uint16_t>(value), 4);
            }
            out << std::right << std::fixed << std::setprecision(2) << std::setw(6) << ina.rshunt << " "
                << MILLIOHM.table << "\n";
        }
        out << std::left << std::setw(16) << "TMP435"
            << "local         remote        status ident\n";
        for (const tmp435_parameters_t& tmp : data.tmp435) {
            if (tmp.name.empty()) {
                continue;
            }
            out << "  " << std::left << std::setw(14) << tmp.name << std::right << std::fixed << std::setprecision(4)
                << std::setw(9) << tmp435_degrees(tmp.local_temp_high, tmp.local_temp_frac) << " " << CELSIUS.table
                << "  " << std::setw(9) << tmp435_degrees(tmp.remote_temp_high, tmp.remote_temp_frac) << " "
                << CELSIUS.table << "  " << hex(tmp.status, 2) << "   " << hex(tmp.ident_fd, 2) << " "
                << hex(tmp.ident_fe, 2) << "\n";
        }
    }
    out.flush();
    out.flags(saved);
}

void MonitorReport::print_json(std::ostream& out, const monitoring_data_t& data, uint32_t card_type, uint32_t mask)
{
    // The card type is written in any case, so each group below can begin with a comma. A group
    // that was not read is absent rather than null.
    out << "{\"card_type\": " << card_type;
    if (has_fpga(mask)) {
        // The DNA goes out as a hex string because many JSON readers keep numbers as doubles,
        // which are exact only up to 53 bits.
        out << ", \"fpga\": {" << json_key("temperature", CELSIUS) << ": " << json_number(data.fpga_core_temp) << ", "
            << json_key("vccint", VOLT) << ": " << json_number(data.fpga_core_vccint) << ", "
            << json_key("vccaux", VOLT) << ": " << json_number(data.fpga_core_vccaux) << ", "
            << json_key("vccbram", VOLT) << ": " << json_number(data.fpga_core_vccbram) << ", \"dna\": \""
            << hex(data.fpga_dna, 16) << "\"}";
    }
    if (has_ltc(card_type, mask)) {
        out << ", \"ltc2991\": [";
        json_row(out, data.ltc1.name, ltc1_row(data.ltc1, card_type));
        out << ", ";
        json_row(out, data.ltc2.name, ltc2_row(data.ltc2, card_type));
        out << "]";
    }
    if (has_power(card_type, mask)) {
        out << ", \"ina226\": [";
        // Stays empty until an entry has been written. With slots "", "A" and "B" the first is
        // skipped before the separator changes, so the array starts with A and has no leading
        // comma.
        const char* separator = "";
        for (const ina226_parameters_t& ina : data.ina226) {
            if (ina.name.empty()) {
                continue;
            }
            out << separator << "{\"name\": " << json_string(ina.name) << ", \"config\": " << ina.config
                << ", \"shunt_voltage\": " << ina.shunt_voltage << ", \"bus_voltage\": " << ina.bus_voltage
                << ", \"power\": " << ina.power << ", \"current\": " << ina.current
                << ", \"calibration\": " << ina.calibration << ", \"manufacturer_id\": " << ina.manufacturer_id << ", "
                << json_key("rshunt", MILLIOHM) << ": " << json_number(ina.rshunt) << "}";
            separator = ", ";
        }
        out << "], \"tmp435\": [";
        // A new array begins, so the separator left over from the INA226 entries must be cleared.
        separator = "";
        for (const tmp435_parameters_t& tmp : data.tmp435) {
            if (tmp.name.empty()) {
                continue;
            }
            out << separator << "{\"name\": " << json_string(tmp.name) << ", " << json_key("local_temp", CELSIUS)
                << ": " << json_number(tmp435_degrees(tmp.local_temp_high, tmp.local_temp_frac)) << ", "
                << json_key("remote_temp", CELSIUS) << ": "
                << json_number(tmp435_degrees(tmp.remote_temp_high, tmp.remote_temp_frac))
                << ", \"status\": " << tmp.status << ", \"ident_fd\": " << tmp.ident_fd
                << ", \"ident_fe\": " << tmp.ident_fe << "}";
            separator = ", ";
        }
        out << "]";
    }
    out << "}" << std::endl;
}
