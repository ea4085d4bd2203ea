/*
 * Renders a run's status as lines for a terminal, and any protobuf message as JSON. table() writes
 * a headline and the column titles, then for each stream its consumer rows followed by the
 * stream's own warnings; feed(), lost() and policyName() supply wording for it. Rates come from
 * the difference between two statuses that the caller passes in, so nothing is remembered between
 * calls. json() goes another way: printMessage() and printValue() call each other to walk the
 * message by reflection, so a field added to the schema appears without a change here.
 */
#include "service/RunStatusText.h"

#include "pipeline/LostLine.h"
#include "pipeline/StatusWords.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string_view>

namespace varek::service {

namespace {

namespace pb = google::protobuf;

// Decimal megabytes, not 1048576 bytes; withUnit() and rate() both rest on it.
constexpr std::uint64_t MEGA = 1000000;
// Room for a backslash, the u, four hex digits and the closing NUL: 7 bytes.
constexpr std::size_t UNICODE_ESCAPE = 8;
// The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308.
constexpr std::size_t DOUBLE_TEXT = 32;
// Has to match how the schema's enum names begin: policyName() cuts off this many characters
// without comparing them.
constexpr std::string_view LAG_POLICY_PREFIX = "LAG_POLICY_";

// A column of the table: its title, its width and on which side its cells are padded.
struct Column {
    const char* title;
    // A least width: longer text is not cut but pushes the rest of its row to the right.
    int width;
    bool left;
};

// The last one, the consumer's place, grows with the place.
const Column COLUMNS[] = {
    {"Strm", 4, false},        {"Consumer", 13, true},  {"Policy", 8, true},       {"Recvd[MB/s]", 11, false},
    {"Sent[MB/s]", 10, false}, {"Tot[(M)B]", 9, false}, {"Sent[(M)B]", 10, false}, {"Lag[(M)B]", 9, false},
    {"Lost[(M)B]", 10, false}, {"Buf[%]", 6, false},    {"Wrap", 4, false},        {"Place", 5, true},
};

std::string cell(const Column& column, const std::string& text)
{
    std::ostringstream out;
    out << (column.left ? std::left : std::right) << std::setw(column.width) << text;
    return out.str();
}

// std::fixed keeps large values out of exponent notation; 12.34 becomes "12.3".
std::string oneDecimal(double value)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << value;
    return out.str();
}

// "999999 B", "1.5 MB".
std::string withUnit(std::uint64_t bytes)
{
    return bytes < MEGA ? std::to_string(bytes) + " B" : oneDecimal(static_cast<double>(bytes) / MEGA) + " MB";
}

// Megabytes a second from `bytes` more in `seconds`; 0 for no time.
double rate(std::uint64_t now, std::uint64_t before, double seconds)
{
    // The counters are unsigned, so one lower than before would wrap to a huge difference; it
    // counts as no progress instead.
    if (seconds <= 0 || now < before) {
        return 0;
    }
    // 25000000 bytes more in 2 s give 12.5.
    return static_cast<double>(now - before) / static_cast<double>(MEGA) / seconds;
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, the bytes of a UTF-8 character are negative and would pass for
        // control characters below; as unsigned they are 0x80 or more and are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[UNICODE_ESCAPE];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string number(double value)
{
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) {
        return "null";
    }
    // The shortest text that reads back as the same value.
    char text[DOUBLE_TEXT];
    // to_chars() ignores the locale, so the decimal point stays a point. It writes no closing NUL,
    // which is why the string is made from the range.
    const auto [end, failed] = std::to_chars(text, text + sizeof text, value);
    return failed == std::errc() ? std::string(text, end) : "null";
}

// Declared ahead because printValue() calls it for nested messages and it calls printValue() for
// each field.
void printMessage(const pb::Message& message, std::string& out);

// One value of a field (its element `index` when repeated).
void printValue(const pb::Message& message, const pb::FieldDescriptor* field, int index, std::string& out)
{
    const pb::Reflection* r = message.GetReflection();
    // Reflection has separate getters for single and repeated fields, and using the wrong one is a
    // fatal error. `index` is not read for a single field.
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
        out += std::to_string(repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field));
        return;
    case pb::FieldDescriptor::CPPTYPE_INT64:
        out += std::to_string(repeated ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field));
        return;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
        out += std::to_string(repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field));
        return;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
        out += std::to_string(repeated ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field));
        return;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        out += number(repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field));
        return;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
        // The float is widened first, so the text is the shortest for the double: 0.1f prints as
        // 0.10000000149011612.
        out += number(repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field));
        return;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
        out += (repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field)) ? "true" : "false";
        return;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const pb::EnumValueDescriptor* value =
            repeated ? r->GetRepeatedEnum(message, field, index) : r->GetEnum(message, field);
        out += quoted(value->name());
        return;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING:
        // The status has text fields only, no bytes.
        out += quoted(repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field));
        return;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        printMessage(repeated ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field), out);
        return;
    }
}

void printMessage(const pb::Message& message, std::string& out)
{
    const pb::Descriptor* descriptor = message.GetDescriptor();
    const pb::Reflection* r = message.GetReflection();
    out += '{';
    bool first = true;
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const pb::FieldDescriptor* field = descriptor->field(i);
        // An unset nested message reads as its default instance; printed, it would show zeros for
        // figures that were not taken, such as a stream's loss.
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !field->is_repeated() &&
            !r->HasField(message, field)) {
            continue;
        }
        // `first` rather than i == 0, because leading fields may have been skipped.
        out += first ? "" : ",";
        first = false;
        out += quoted(field->name()) + ":";
        if (!field->is_repeated()) {
            printValue(message, field, 0, out);
            continue;
        }
        // The brackets are written for an empty list too, so a reader finds the field in either
        // case.
        out += '[';
        for (int k = 0; k < r->FieldSize(message, field); ++k) {
            out += k == 0 ? "" : ",";
            printValue(message, field, k, out);
        }
        out += ']';
    }
    out += '}';
}

}  // namespace

// Passed on to the pipeline's own formatter, so that a count reads the same wherever that one is
// used.
std::string RunStatusText::megabytes(std::uint64_t bytes)
{
    return varek::megabytesText(bytes);
}

std::string RunStatusText::stateName(vorqid::v1::RunState state)
{
    switch (state) {
    case vorqid::v1::RUN_STATE_RUNNING:
        return "running";
    case vorqid::v1::RUN_STATE_DRAINING:
        return "draining";
    case vorqid::v1::RUN_STATE_ENDED:
        return "ended";
    case vorqid::v1::RUN_STATE_FAILED:
        return "failed";
    // Takes in RUN_STATE_NONE as well as numbers the schema does not name, which an open enum can
    // carry.
    default:
        return "none";
    }
}

std::string RunStatusText::policyName(vorqid::v1::LagPolicy policy)
{
    // The schema's name without its prefix, in lower case: the words vorqid's manifest and
    // metrics use, which are the pipeline's own.
    if (policy == vorqid::v1::LAG_POLICY_DEFAULT || !vorqid::v1::LagPolicy_IsValid(policy)) {
        return "";
    }
    // LAG_POLICY_CATCH_UP is cut to CATCH_UP and lowered to catch_up. The validity check above has
    // to come first: an unknown number has an empty name, and substr() beyond the end of a string
    // throws.
    std::string name = vorqid::v1::LagPolicy_Name(policy).substr(LAG_POLICY_PREFIX.size());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

// The clauses are added from left to right, and each is left out when its figure is 0; only where
// it reads and how far behind it is are stated for every feed still running.
std::string RunStatusText::feed(const vorqid::v1::ConsumerState& consumer)
{
    if (consumer.lag_policy() != vorqid::v1::LAG_POLICY_CATCH_UP) {
        return "";
    }
    // An ended feed reads from nowhere: what it read back is all there is to say.
    if (consumer.ended()) {
        return consumer.from_recording_bytes() == 0
                   ? ""
                   : withUnit(consumer.from_recording_bytes()) + " read back from the recording";
    }
    std::string line = std::string(consumer.from_recording() ? "reads the recording" : "reads the ring") + ", " +
                       oneDecimal(consumer.behind_seconds()) + " s behind";
    if (consumer.from_recording_bytes() != 0) {
        line += ", " + withUnit(consumer.from_recording_bytes()) + " read back";
    }
    const std::uint64_t bytes = consumer.catch_up_limit_bytes();
    const std::uint32_t secs = consumer.catch_up_limit_seconds();
    // A limit of 0 is taken as not set. With 60 s alone the clause is "; gives up past 60 s"; " or
    // " is added only between two limits.
    if (bytes != 0 || secs != 0) {
        line += "; gives up past " + (bytes != 0 ? withUnit(bytes) : "") + (bytes != 0 && secs != 0 ? " or " : "") +
                (secs != 0 ? std::to_string(secs) + " s" : "");
    }
    return line;
}

std::string RunStatusText::lost(std::size_t index, const vorqid::v1::StreamLoss& loss)
{
    // Only these four counters decide. The cut bytes and the longest train are details of the line
    // and do not bring one about by themselves.
    if (loss.kernel_drops() == 0 && loss.cut_datagrams() == 0 && loss.empty_datagrams() == 0 &&
        loss.refused_datagrams() == 0) {
        return "";
    }
    return varek::lostLine(index, loss.kernel_drops(), loss.cut_datagrams(), loss.cut_bytes(), loss.empty_datagrams(),
                           loss.refused_datagrams(), loss.longest_train());
}

std::vector<std::string> RunStatusText::table(const vorqid::v1::RunStatus& now, const vorqid::v1::RunStatus* previous)
{
    std::vector<std::string> lines;
    // Without a run there are no figures to tabulate, so the headline and the column titles are
    // skipped as well.
    if (now.state() == vorqid::v1::RUN_STATE_NONE) {
        return {"No run since vorqid started"};
    }
    // Reads like "Run 7 running, 12.0 s of 60 s". A daq_secs of 0 stands for a run without a set
    // length and gives "(until stopped)".
    std::string head =
        "Run " + std::to_string(now.run_no()) + " " + stateName(now.state()) +
        (now.verdict().empty() ? std::string() : " (verdict " + now.verdict() + ")") + ", " +
        oneDecimal(now.runtime()) + " s" +
        (now.daq_secs() == 0 ? std::string(" (until stopped)") : " of " + std::to_string(now.daq_secs()) + " s");
    if (!now.manifest().empty()) {
        head += ", manifest " + now.manifest();
    }
    lines.push_back(head);
    std::string header;
    std::string rule;
    for (const Column& column : COLUMNS) {
        // Found by comparing addresses, so the loop variable must stay a reference; a copy would
        // never match.
        const bool last = &column == &COLUMNS[std::size(COLUMNS) - 1];
        header += (header.empty() ? " " : "| ") + cell(column, column.title) + (last ? "" : " ");
        // Each column is ruled over its width and the blank on either side, the last without the
        // one after it. Strm, 4 wide, gets 6 dashes, which puts the rule's bar under the header's.
        rule += (rule.empty() ? "" : "|") + std::string(static_cast<std::size_t>(column.width) + (last ? 1 : 2), '-');
    }
    lines.push_back(header);
    lines.push_back(rule);

    // Rates against the status before, when it is of the same run and earlier; else since the start.
    const bool sameRun = previous != nullptr && previous->run_no() == now.run_no() &&
                         previous->runtime() < now.runtime() && previous->streams_size() == now.streams_size();
    // sameRun asks for a runtime that has grown, so the difference is above 0: 12.0 s after 10.0 s
    // gives rates over 2 s.
    const double seconds = sameRun ? now.runtime() - previous->runtime() : now.runtime();
    for (int i = 0; i < now.streams_size(); ++i) {
        const vorqid::v1::StreamState& stream = now.streams(i);
        // The index holds in both statuses because sameRun also asks for equal stream counts.
        const vorqid::v1::StreamState* before = sameRun ? &previous->streams(i) : nullptr;
        const double received = rate(stream.received(), before != nullptr ? before->received() : 0, seconds);
        for (int k = 0; k < stream.consumers_size(); ++k) {
            const vorqid::v1::ConsumerState& consumer = stream.consumers(k);
            // sameRun does not compare the consumer counts, so the index is checked here.
            const bool known = before != nullptr && k < before->consumers_size();
            const double sent = rate(consumer.handled(), known ? before->consumers(k).handled() : 0, seconds);
            // In the order of COLUMNS and as many, since the loop below goes by the columns'
            // count; a new column needs an entry in both. The lost figure adds up what was
            // flushed, dropped and left undelivered.
            const std::string cells[] = {
                std::to_string(i),
                consumer.kind(),
                policyName(consumer.lag_policy()),
                oneDecimal(received),
                oneDecimal(sent),
                megabytes(stream.received()),
                megabytes(consumer.handled()),
                megabytes(consumer.lag()),
                megabytes(consumer.flushed() + consumer.dropped() + consumer.undelivered()),
                std::to_string(stream.ring_percent()),
                std::to_string(stream.wraps()),
                consumer.place(),
            };
            std::string row;
            for (std::size_t c = 0; c < std::size(COLUMNS); ++c) {
                // Three blanks stand where the header has a blank, a bar and a blank, so cells
                // line up with their titles.
                row += (c == 0 ? " " : "   ") + cell(COLUMNS[c], cells[c]);
            }
            // Takes off the padding at the end, as of an empty place. The stream number in the
            // first cell keeps a row from being all blanks.
            lines.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
            if (const std::string where = feed(consumer); !where.empty()) {
                lines.push_back("    " + where);
            }
            for (const std::string& artifact : consumer.artifacts()) {
                lines.push_back("    " + artifact);
            }
            if (!consumer.error().empty()) {
                lines.push_back("    ### " + consumer.error());
            }
        }
        // Two conditions: the stream may have no loss figures at all, or have them and have lost
        // nothing, when lost() gives "".
        if (stream.has_loss() && !lost(static_cast<std::size_t>(i), stream.loss()).empty()) {
            lines.push_back(lost(static_cast<std::size_t>(i), stream.loss()));
        }
        // These lines stand outside the consumer loop, so they come once per stream, even for one
        // with no consumers.
        if (stream.full()) {
            lines.push_back("## stream " + std::to_string(i) + ": the ring filled; it took no more data from then on");
        }
        if (!stream.error().empty()) {
            lines.push_back("### stream " + std::to_string(i) + ": " + stream.error());
        }
    }
    return lines;
}

// Stays on one line whatever the message holds: printMessage() adds no line breaks and quoted()
// escapes those inside texts.
std::string RunStatusText::json(const google::protobuf::Message& message)
{
    std::string out;
    printMessage(message, out);
    return out;
}

}  // namespace varek::service
