// vorqid's typed status of a run: made from a pipeline snapshot (each consumer's place, policy and
// lag, the run's state), shown by vorqi-ctl as a table in the manner of vorqi's, and as JSON whose
// counts are numbers, read back whole by a JSON parser.

#include "service/RunStatusReport.h"
#include "service/RunStatusText.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varek::service {
namespace {

// Decimal, like the table's own figures: 1000000 bytes read as "1.0", not 1048576.
constexpr std::uint64_t MB = 1000000;

// A running run with one stream and one FileWriter, for the tests to alter. `handled` must not be
// above `received`, as the lag is their unsigned difference. No loss message is set, which is not
// the same as one with all its figures at 0.
vorqid::v1::RunStatus oneConsumer(std::uint64_t received, std::uint64_t handled, double runtime)
{
    vorqid::v1::RunStatus status;
    status.set_run_no(7);
    status.set_state(vorqid::v1::RUN_STATE_RUNNING);
    status.set_runtime(runtime);
    vorqid::v1::StreamState* stream = status.add_streams();
    stream->set_received(received);
    stream->set_ring_percent(12);
    stream->set_wraps(3);
    vorqid::v1::ConsumerState* consumer = stream->add_consumers();
    consumer->set_kind("FileWriter");
    consumer->set_place("runs/c");
    consumer->set_lag_policy(vorqid::v1::LAG_POLICY_HOLD);
    consumer->set_handled(handled);
    consumer->set_lag(received - handled);
    return status;
}

// Finds the text anywhere in a line. Expected numbers are therefore given with the spaces around
// them, so that "  15.0  " does not match inside a longer figure such as 115.0.
bool hasLine(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Puts the whole table into a failure's message, one line each, so the layout can be seen there.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The text of each cell of a row, found under the column whose title `header` has at that place:
// a right-aligned cell ends where its title ends, a left-aligned one starts where its title starts.
std::string under(const std::string& header, const std::string& row, const std::string& title, bool left)
{
    // The title is searched for with its unit, as "Sent[MB/s]" and "Sent[(M)B]" begin alike. A row
    // that ends before the column starts has no cell there and gives an empty text.
    const std::size_t start = header.find(title);
    if (start == std::string::npos || start >= row.size()) {
        return "";
    }
    // A left-aligned cell is read up to the next space, so this suits cells without spaces in
    // them, or up to the row's end for the last column.
    if (left) {
        const std::size_t end = row.find(' ', start);
        return row.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    // Walks back from the title's last character to the space before the cell. With a 6 character
    // title starting at 10, the end is 16; a space found at 13 gives the 2 characters at 14 and
    // 15. A cell that stops short of the title's end gives an empty text, so wrong alignment fails
    // the test. With no space before it, npos + 1 wraps to 0 and the cell is read from the row's
    // start.
    const std::size_t end = start + title.size();
    const std::size_t begin = row.rfind(' ', end - 1);
    return row.substr(begin + 1, end - begin - 1);
}

TEST(RunStatusText, EachCellStandsUnderItsColumn)
{
    // 50 MB received and 40 MB handled in 2 seconds give rates of 25.0 and 20.0 and a lag of 10.0.
    vorqid::v1::RunStatus status = oneConsumer(50 * MB, 40 * MB, 2.0);
    // Dropped and undelivered bytes are added up in one column: 1000000 + 500000 is shown as 1.5.
    status.mutable_streams(0)->mutable_consumers(0)->set_dropped(MB);
    status.mutable_streams(0)->mutable_consumers(0)->set_undelivered(500000);
    const std::vector<std::string> lines = RunStatusText::table(status);
    // The lines are read by index from here on: 0 is the run's heading, 1 the column titles, 2 the
    // rule and 3 the first consumer's row.
    ASSERT_GE(lines.size(), 4u) << joined(lines);
    const std::string& header = lines[1];
    const std::string& row = lines[3];
    struct Cell {
        const char* title;
        bool left;
        const char* text;
    };
    const Cell cells[] = {
        {"Strm", false, "0"},          {"Consumer", true, "FileWriter"},
        {"Policy", true, "hold"},      {"Recvd[MB/s]", false, "25.0"},
        {"Sent[MB/s]", false, "20.0"}, {"Tot[(M)B]", false, "50.0"},
        {"Sent[(M)B]", false, "40.0"}, {"Lag[(M)B]", false, "10.0"},
        {"Lost[(M)B]", false, "1.5"},  {"Buf[%]", false, "12"},
        {"Wrap", false, "3"},          {"Place", true, "runs/c"},
    };
    for (const Cell& cell : cells) {
        EXPECT_EQ(under(header, row, cell.title, cell.left), cell.text) << cell.title << "\n" << joined(lines);
    }
    EXPECT_EQ(lines[2].size(), header.size()) << "the rule is not as long as the header\n" << joined(lines);
}

TEST(RunStatusText, TheTableSaysWhatAScriptNeeds)
{
    // `previous` is the status the rates are measured against, if there is one. `lines` must each
    // be found somewhere in the table, `absent` nowhere.
    struct Case {
        const char* what;
        vorqid::v1::RunStatus now;
        std::optional<vorqid::v1::RunStatus> previous;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    vorqid::v1::RunStatus timed = oneConsumer(30 * MB, 30 * MB, 2.0);
    timed.set_state(vorqid::v1::RUN_STATE_DRAINING);
    // A set duration makes the heading say "of 10 s"; without one it says "(until stopped)".
    timed.set_daq_secs(10);
    timed.set_manifest("/data/runs/c_run000007.json");
    // Has the same counts as the earlier status used for `timed`, but another run number. A
    // difference between the two runs would give 20.0 MB/s, which is why that figure must be
    // absent in this case.
    vorqid::v1::RunStatus other = oneConsumer(10 * MB, 10 * MB, 1.0);
    other.set_run_no(6);
    // One byte less than a megabyte, so the total is shown in plain bytes.
    vorqid::v1::RunStatus lossy = oneConsumer(999999, 999999, 1.0);
    vorqid::v1::StreamState* stream = lossy.mutable_streams(0);
    stream->mutable_loss()->set_cut_datagrams(3);
    stream->mutable_loss()->set_cut_bytes(300);
    stream->mutable_loss()->set_refused_datagrams(2);
    stream->set_full(true);
    stream->set_error("Tavlor open: no such card");
    stream->mutable_consumers(0)->set_error("write failed: No space left on device");
    stream->mutable_consumers(0)->add_artifacts("/data/runs/c_run000007_s0_0000.dat");
    vorqid::v1::RunStatus clean = oneConsumer(MB, MB, 1.0);
    // Calling mutable_loss is enough to make the loss message present, with all its figures at 0.
    // Such a stream must get no line about losses.
    clean.mutable_streams(0)->mutable_loss();
    vorqid::v1::RunStatus judged = oneConsumer(MB, MB, 1.0);
    judged.set_state(vorqid::v1::RUN_STATE_ENDED);
    judged.set_verdict("lost");
    // Without a status before, a rate is the total over the run time: 30 MB in 2.0 s is 15.0, 10
    // MB is 5.0. With one of the same run it is the growth over the time between: (30 - 10) MB in
    // (2.0 - 1.0) s is 20.0. In the last case "Run " must be absent; "No run since" does not match
    // it, as the search minds upper and lower case.
    const std::vector<Case> cases = {
        {"since the start",
         oneConsumer(30 * MB, 10 * MB, 2.0),
         std::nullopt,
         {"Run 7 running, 2.0 s (until stopped)", "  15.0  ", "   5.0  "},
         {"manifest"}},
        {"against the status before",
         timed,
         oneConsumer(10 * MB, 10 * MB, 1.0),
         {"Run 7 draining, 2.0 s of 10 s, manifest /data/runs/c_run000007.json", "  20.0  "},
         {"  15.0  "}},
        {"a status of another run before", oneConsumer(30 * MB, 30 * MB, 2.0), other, {"  15.0  "}, {"  20.0  "}},
        {"losses, a full ring and errors",
         lossy,
         std::nullopt,
         {"   999999   ", "    /data/runs/c_run000007_s0_0000.dat", "    ### write failed: No space left on device",
          "-> Lost #0: 3 cut to 16384 bytes (300 B), 2 refused by the full ring",
          "## stream 0: the ring filled; it took no more data from then on", "### stream 0: Tavlor open: no such card"},
         {}},
        {"nothing lost", clean, std::nullopt, {"FileWriter"}, {"-> Lost", "##", "verdict"}},
        {"ended, with its verdict", judged, std::nullopt, {"Run 7 ended (verdict lost), 1.0 s (until stopped)"}, {}},
        {"no run yet", vorqid::v1::RunStatus(), std::nullopt, {"No run since vorqid started"}, {"Strm", "Run "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null pointer stands for no earlier status.
        const std::vector<std::string> lines = RunStatusText::table(c.now, c.previous ? &*c.previous : nullptr);
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(hasLine(lines, line)) << "no \"" << line << "\" in\n" << joined(lines);
        }
        for (const std::string& text : c.absent) {
            EXPECT_FALSE(hasLine(lines, text)) << "\"" << text << "\" in\n" << joined(lines);
        }
    }
}

// Below a million the count is given in bytes without a decimal, from there on in megabytes with
// one, rounded: 123456789 becomes "123.5".
TEST(RunStatusText, MegabytesAndLossesReadAsVorqisDo)
{
    EXPECT_EQ(RunStatusText::megabytes(0), "0");
    EXPECT_EQ(RunStatusText::megabytes(999999), "999999");
    EXPECT_EQ(RunStatusText::megabytes(1000000), "1.0");
    EXPECT_EQ(RunStatusText::megabytes(123456789), "123.5");
    vorqid::v1::StreamLoss loss;
    // A loss message with nothing in it gives an empty text. The first argument is the stream's
    // number, shown as "#1".
    EXPECT_EQ(RunStatusText::lost(1, loss), "");
    loss.set_kernel_drops(4);
    EXPECT_EQ(RunStatusText::lost(1, loss), "-> Lost #1: 4 datagrams dropped by the kernel (receive buffer full)");
    loss.set_longest_train(8);
    // With a longest train above 1, the 4 drops are taken as trains of datagrams and not as single
    // ones. How many each held is not known, so the text gives the upper bound, 4 * 8 = 32.
    // Before, with no train length set, the same 4 were called datagrams.
    loss.set_empty_datagrams(1);
    EXPECT_EQ(RunStatusText::lost(1, loss), "-> Lost #1: 4 trains dropped by the kernel (receive buffer full; up to "
                                            "32 datagrams at up to 8 per train), 1 empty");
}

// vorqi-ctl reads a policy's name from the schema; it is the word vorqid's manifest and metrics
// use for it.
TEST(RunStatusText, EachLagPolicyHasThePipelinesName)
{
    // Goes the whole way round: the pipeline's policy is turned into the schema's, that into a
    // name, and the name is compared with the pipeline's own. The list is written out, so a policy
    // added to the pipeline is tested only once it is added here.
    for (const varek::LagPolicy policy :
         {varek::LagPolicy::hold, varek::LagPolicy::drop, varek::LagPolicy::detach, varek::LagPolicy::catchUp}) {
        EXPECT_EQ(RunStatusText::policyName(RunStatusReport::policy(policy)), varek::lagPolicyName(policy));
    }
    // A status can carry a policy without a name, the default or a bare number. The result is then
    // an empty text, not a wrong name.
    EXPECT_EQ(RunStatusText::policyName(vorqid::v1::LAG_POLICY_DEFAULT), "");
    EXPECT_EQ(RunStatusText::policyName(static_cast<vorqid::v1::LagPolicy>(7)), "");
}

// A catching-up feed's row says where it reads and how far behind it is, what it read back and its
// limit, in a line of its own below the row; the policy's name stands in its column like the others.
TEST(RunStatusText, ACatchingUpFeedSaysWhereItReadsAndHowFarBehindItIs)
{
    // A 0 in `readBack` or in either limit means there is nothing to say, and that part of the
    // line is left out.
    struct Case {
        const char* what;
        bool fromRecording;
        double seconds;
        std::uint64_t readBack;
        std::uint64_t limitBytes;
        std::uint32_t limitSeconds;
        std::string line;
    };
    // Seconds are rounded to one decimal, so 12.46 becomes 12.5. Bytes carry their unit here, as
    // no column title gives it: 999999 B, but 40.0 MB. The limit is in decimal megabytes too, so
    // 8388608 bytes read as 8.4 MB.
    const Case cases[] = {
        {"back on the ring, unlimited", false, 0, 0, 0, 0, "reads the ring, 0.0 s behind"},
        {"reading back", true, 12.46, 40 * MB, 0, 0, "reads the recording, 12.5 s behind, 40.0 MB read back"},
        {"with both limits", true, 3, 999999, 8388608, 60,
         "reads the recording, 3.0 s behind, 999999 B read back; "
         "gives up past 8.4 MB or 60 s"},
        {"with a limit in time", false, 0.31, 0, 0, 90, "reads the ring, 0.3 s behind; gives up past 90 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorqid::v1::RunStatus status = oneConsumer(50 * MB, 40 * MB, 2.0);
        vorqid::v1::ConsumerState* consumer = status.mutable_streams(0)->mutable_consumers(0);
        consumer->set_kind("ZmqPusher");
        consumer->set_lag_policy(vorqid::v1::LAG_POLICY_CATCH_UP);
        consumer->set_from_recording(c.fromRecording);
        consumer->set_behind_seconds(c.seconds);
        consumer->set_from_recording_bytes(c.readBack);
        consumer->set_catch_up_limit_bytes(c.limitBytes);
        consumer->set_catch_up_limit_seconds(c.limitSeconds);
        consumer->add_artifacts("tcp://127.0.0.1:5555");
        EXPECT_EQ(RunStatusText::feed(*consumer), c.line);
        const std::vector<std::string> lines = RunStatusText::table(status);
        ASSERT_EQ(lines.size(), 6u) << joined(lines);
        EXPECT_EQ(under(lines[1], lines[3], "Policy", true), "catch_up") << joined(lines);
        // The longer line below the row must not shift the row's own columns.
        EXPECT_EQ(under(lines[1], lines[3], "Recvd[MB/s]", false), "25.0") << joined(lines);
        EXPECT_EQ(lines[4], "    " + c.line);
        EXPECT_EQ(lines[5], "    tcp://127.0.0.1:5555");
    }
    // An ended feed has no place and no distance any more, and its limit of 60 s no longer
    // matters. What is left to tell is how much it read back, if anything.
    vorqid::v1::ConsumerState ended;
    ended.set_lag_policy(vorqid::v1::LAG_POLICY_CATCH_UP);
    ended.set_ended(true);
    ended.set_catch_up_limit_seconds(60);
    EXPECT_EQ(RunStatusText::feed(ended), "") << "it read nothing back";
    ended.set_from_recording_bytes(40 * MB);
    EXPECT_EQ(RunStatusText::feed(ended), "40.0 MB read back from the recording");
    // The policy decides, not the fields: the 4 seconds behind are set, yet no line is made for a
    // feed that detaches.
    vorqid::v1::ConsumerState detached;
    detached.set_lag_policy(vorqid::v1::LAG_POLICY_DETACH);
    detached.set_behind_seconds(4);
    EXPECT_EQ(RunStatusText::feed(detached), "") << "only a feed that catches up reads back";
}

// Every field, defaults too, under its schema name; counts as numbers a JSON parser takes as such,
// also beyond what a double holds exactly; and what the parser reads back is the status itself.
TEST(RunStatusText, JsonHasEveryFieldWithItsCountsAsNumbers)
{
    // The run time of 2.5 and the time stamp's .125 are exact in binary, so they can be compared
    // for equality after the way through text.
    vorqid::v1::RunStatus status = oneConsumer(50 * MB, 40 * MB, 2.5);
    status.set_state(vorqid::v1::RUN_STATE_FAILED);
    status.set_ts(1767520000.125);
    vorqid::v1::StreamState* stream = status.mutable_streams(0);
    // This is 2^63 + 5: too big for a signed 64-bit number, and its last digits are lost in a
    // double, whose steps are 2048 wide there. Read back exact, it shows that the count was
    // written digit by digit from the integer.
    stream->mutable_loss()->set_cut_bytes(0x8000000000000005ULL);
    // Has each kind of character that JSON wants escaped: the quote, the backslash, the newline
    // and a control character. The space after \x01 belongs there; without it the compiler would
    // take the c of "control" as a further hex digit.
    stream->set_error("a \"quoted\" text\\ with\na newline and a \x01 control");
    stream->mutable_consumers(0)->add_artifacts("/data/a.dat");
    stream->mutable_consumers(0)->add_artifacts("/data/b.dat");
    // A second stream with no loss message, for the check at the end that absence stays absence.
    status.add_streams()->add_consumers()->set_kind("DataDrain");
    const std::string json = RunStatusText::json(status);
    // The newline inside the error text must have been escaped as well, or the output would be two
    // lines.
    EXPECT_EQ(json.find('\n'), std::string::npos) << "not one line: " << json;

    // Parsing into the status type checks names and values: by default the parser refuses a field
    // the schema does not have. It would accept a 64-bit count written as a string, though, so
    // this alone does not prove that counts are numbers.
    vorqid::v1::RunStatus read;
    const auto parsed = google::protobuf::util::JsonStringToMessage(json, &read);
    ASSERT_TRUE(parsed.ok()) << parsed.message() << "\n" << json;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(read, status)) << "read back:\n"
                                                                                  << read.DebugString() << "written:\n"
                                                                                  << status.DebugString();

    // Parsed a second time without the schema, into a generic value that keeps whether something
    // was written as a number or as a string. Protobuf's own JSON writer puts 64-bit integers in
    // quotes, which the checks below would reveal.
    google::protobuf::Value value;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &value).ok()) << json;
    const auto& top = value.struct_value().fields();
    // The lookups with at() need the key to be there, so its presence is made sure of first.
    ASSERT_TRUE(top.contains("streams")) << json;
    const auto& first = top.at("streams").list_value().values(0).struct_value().fields();
    const auto& consumer = first.at("consumers").list_value().values(0).struct_value().fields();
    // `fields` points into `value`, which must live as long as the table is used.
    struct Number {
        const google::protobuf::Map<std::string, google::protobuf::Value>* fields;
        const char* name;
        double value;
    };
    // "flushed" was not set and is still expected, with 0. The cut bytes end up as a double here,
    // and the expected literal is rounded in the same way, so this entry tests the kind of the
    // field and its size; the exact digits were compared above.
    const Number numbers[] = {
        {&top, "run_no", 7},
        {&top, "runtime", 2.5},
        {&top, "ts", 1767520000.125},
        {&first, "received", 50.0 * MB},
        {&first, "wraps", 3},
        {&consumer, "handled", 40.0 * MB},
        {&consumer, "lag", 10.0 * MB},
        {&consumer, "flushed", 0},
        {&first.at("loss").struct_value().fields(), "cut_bytes", 9223372036854775813.0},
    };
    for (const Number& number : numbers) {
        SCOPED_TRACE(number.name);
        ASSERT_TRUE(number.fields->contains(number.name)) << json;
        const google::protobuf::Value& field = number.fields->at(number.name);
        ASSERT_EQ(field.kind_case(), google::protobuf::Value::kNumberValue) << json;
        EXPECT_EQ(field.number_value(), number.value);
    }
    // States and policies are written by their schema names and not by number.
    EXPECT_EQ(top.at("state").string_value(), "RUN_STATE_FAILED");
    EXPECT_EQ(consumer.at("lag_policy").string_value(), "LAG_POLICY_HOLD");
    EXPECT_TRUE(consumer.contains("error") && consumer.contains("undelivered")) << "fields at their defaults left out";
    EXPECT_EQ(consumer.at("artifacts").list_value().values_size(), 2);
    // A message field is the exception to writing defaults: if it is not set it is left out. That
    // keeps a stream that has no loss figures apart from one whose figures are all 0.
    EXPECT_FALSE(status.streams(1).has_loss());
    EXPECT_FALSE(top.at("streams").list_value().values(1).struct_value().fields().contains("loss"))
        << "a stream without loss figures shows them as zeros: " << json;
}

// One stream with a consumer of each kind and one that reads a card. The order matters: the report
// pairs configuration and snapshot by index, and everyKindSnapshot lists its consumers in this
// same order.
vorqid::v1::ExtendedPipelineConfig everyKind()
{
    vorqid::v1::ExtendedPipelineConfig config;
    vorqid::v1::ExtendedStream* stream = config.add_streams();
    stream->mutable_receiver()->mutable_xgbe_address()->set_host("127.0.0.1");
    stream->mutable_receiver()->mutable_xgbe_address()->set_port(8192);
    stream->add_consumers()->mutable_file_destination()->set_basename("runs/chip0");
    vorqid::v1::ExtendedConsumer* udp = stream->add_consumers();
    udp->mutable_udp_address()->set_host("10.0.0.2");
    udp->mutable_udp_address()->set_port(9000);
    // The * leaves the port to ZeroMQ. The report is expected to show the endpoint as it was
    // configured, star included.
    stream->add_consumers()->mutable_zmq_push()->set_endpoint("tcp://127.0.0.1:*");
    stream->add_consumers()->mutable_zmq_pub()->set_endpoint("tcp://127.0.0.1:5556");
    vorqid::v1::ExtendedConsumer* kafka = stream->add_consumers();
    kafka->mutable_kafka()->set_topic("raw");
    kafka->mutable_kafka()->set_partition(2);
    // No consumer is configured for this stream, although the snapshot has one for it.
    config.add_streams()->mutable_receiver()->set_pci_channel(1);
    return config;
}

// A consumer of the snapshot, of its stream's `received`, with these counts.
varek::Pipeline::ConsumerStatus counted(std::uint64_t handled, std::uint64_t flushed, std::uint64_t dropped,
                                        std::uint64_t undelivered, varek::LagPolicy policy = varek::LagPolicy::hold)
{
    // Kind, error, feed and the ended flag are left at their defaults; tests that need them set
    // them afterwards.
    varek::Pipeline::ConsumerStatus consumer;
    consumer.handled = handled;
    consumer.flushed = flushed;
    consumer.dropped = dropped;
    consumer.undelivered = undelivered;
    consumer.lagPolicy = policy;
    return consumer;
}

varek::Pipeline::Snapshot everyKindSnapshot()
{
    varek::Pipeline::Snapshot snapshot;
    varek::Pipeline::StreamStatus udp;
    udp.received = 1000;
    udp.bufferSize = 4096;
    udp.bufferUsed = 400;
    udp.bufferPercent = 9;
    // An assigned Loss, even an empty one, is what makes the report carry loss figures for the
    // stream. The card's stream below gets none.
    udp.loss = varek::VarekReceiver::Loss{};
    udp.loss->cut = 2;
    // In the order of everyKind. The counts reach the 1000 received in different ways: the second
    // has flushed all of it, the third has handled 500 and left 300 undelivered, the fourth has
    // handled 100 and dropped 900.
    udp.consumers = {counted(600, 0, 0, 0), counted(0, 1000, 0, 0, varek::LagPolicy::detach),
                     counted(500, 0, 0, 300, varek::LagPolicy::detach), counted(100, 0, 900, 0, varek::LagPolicy::drop),
                     counted(700, 0, 0, 0, varek::LagPolicy::detach)};
    varek::Pipeline::StreamStatus card;
    // The consumer has 11 bytes where its stream has 10, as when the two are read at slightly
    // different times. A plain unsigned difference would be a huge lag instead of 0.
    card.received = 10;
    card.consumers = {counted(11, 0, 0, 0)};
    card.consumers[0].kind = "DataDrain";
    snapshot.streams = {udp, card};
    return snapshot;
}

// Each consumer's place as configured, its policy, and its lag: what it has still to take of what
// its stream received, never below 0 even when its counters are read ahead of the stream's.
TEST(RunStatusReport, EachConsumerHasItsPlacePolicyAndLag)
{
    // The run holds just a pointer to the configuration, so this must stay alive until make has
    // returned.
    const vorqid::v1::ExtendedPipelineConfig config = everyKind();
    RunStatusReport::Run run;
    run.config = &config;
    run.properties.set_run_no(42);
    run.manifest = "/data/runs/chip0_run000042.json";
    const vorqid::v1::RunStatus status = RunStatusReport::make(run, everyKindSnapshot());
    EXPECT_EQ(status.run_no(), 42u);
    EXPECT_EQ(status.manifest(), "/data/runs/chip0_run000042.json");
    ASSERT_EQ(status.streams_size(), 2);
    const vorqid::v1::StreamState& udp = status.streams(0);
    EXPECT_EQ(udp.source(), "127.0.0.1:8192");
    EXPECT_EQ(udp.ring_used(), 400u);
    EXPECT_EQ(udp.ring_percent(), 9u);
    ASSERT_TRUE(udp.has_loss());
    EXPECT_EQ(udp.loss().cut_datagrams(), 2u);
    // The lag is what was received less the handled, flushed, dropped and undelivered bytes. The
    // third one shows it: 1000 - 500 - 300 leaves 200. The policy comes from the snapshot, the
    // place from the configuration; for Kafka that is the topic with the partition in brackets.
    struct Expected {
        const char* place;
        vorqid::v1::LagPolicy policy;
        std::uint64_t lag;
    };
    const Expected expected[] = {
        {"runs/chip0", vorqid::v1::LAG_POLICY_HOLD, 400},
        {"10.0.0.2:9000", vorqid::v1::LAG_POLICY_DETACH, 0},
        {"tcp://127.0.0.1:*", vorqid::v1::LAG_POLICY_DETACH, 200},
        {"tcp://127.0.0.1:5556", vorqid::v1::LAG_POLICY_DROP, 0},
        {"raw[2]", vorqid::v1::LAG_POLICY_DETACH, 300},
    };
    // Guards the loop, which reads `expected` by the consumer's index.
    ASSERT_EQ(udp.consumers_size(), static_cast<int>(std::size(expected)));
    for (int k = 0; k < udp.consumers_size(); ++k) {
        SCOPED_TRACE(expected[k].place);
        EXPECT_EQ(udp.consumers(k).place(), expected[k].place);
        EXPECT_EQ(udp.consumers(k).lag_policy(), expected[k].policy);
        EXPECT_EQ(udp.consumers(k).lag(), expected[k].lag);
    }
    const vorqid::v1::StreamState& card = status.streams(1);
    EXPECT_EQ(card.source(), "pci 1");
    EXPECT_FALSE(card.has_loss()) << "a card's stream has no datagrams to lose";
    ASSERT_EQ(card.consumers_size(), 1);
    EXPECT_EQ(card.consumers(0).kind(), "DataDrain");
    // With no configured consumer at this index there is no place to name, but the consumer is
    // still listed with the kind the snapshot gives.
    EXPECT_EQ(card.consumers(0).place(), "");
    EXPECT_EQ(card.consumers(0).lag(), 0u) << "counted ahead of its stream";
}

// An error turns into a failed state only once the run is over; until then the run still counts as
// running and the error is shown beside it. `over` also wins over `stopping`, which is true in all
// the cases that are over.
TEST(RunStatusReport, TheStateFollowsTheRunAndItsErrors)
{
    struct Case {
        const char* what;
        bool over;
        bool stopping;
        bool streamFailed;
        std::string consumerError;
        vorqid::v1::RunState state;
    };
    const Case cases[] = {
        {"taking data", false, false, false, "", vorqid::v1::RUN_STATE_RUNNING},
        {"intake ended", false, true, false, "", vorqid::v1::RUN_STATE_DRAINING},
        {"an error while running", false, false, false, "refused", vorqid::v1::RUN_STATE_RUNNING},
        {"over", true, true, false, "", vorqid::v1::RUN_STATE_ENDED},
        {"over with a consumer's error", true, true, false, "12 B left undelivered", vorqid::v1::RUN_STATE_FAILED},
        {"over with a stream's error", true, true, true, "", vorqid::v1::RUN_STATE_FAILED},
    };
    const vorqid::v1::ExtendedPipelineConfig config = everyKind();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so that an error set in one does not reach the next.
        varek::Pipeline::Snapshot snapshot = everyKindSnapshot();
        snapshot.stopping = c.stopping;
        // The stream's failure and the consumer's error are put in different streams, so the
        // report has to look through all of them to find the state.
        snapshot.streams[1].failed = c.streamFailed;
        snapshot.streams[1].error = c.streamFailed ? "card refused" : "";
        snapshot.streams[0].consumers[1].error = c.consumerError;
        RunStatusReport::Run run;
        run.config = &config;
        run.over = c.over;
        const vorqid::v1::RunStatus status = RunStatusReport::make(run, snapshot);
        EXPECT_EQ(status.state(), c.state);
        // The error texts are passed on whatever the state is.
        EXPECT_EQ(status.streams(1).error(), snapshot.streams[1].error);
        EXPECT_EQ(status.streams(0).consumers(1).error(), c.consumerError);
    }
}

// Where each feed reads, how far behind it is, what it read back and its limit, as the manifest
// records them: an ended feed reads from nowhere and is behind by nothing.
TEST(RunStatusReport, EachFeedSaysWhereItReadsHowFarBehindItIsAndItsLimit)
{
    const vorqid::v1::ExtendedPipelineConfig config = everyKind();
    varek::Pipeline::Snapshot snapshot = everyKindSnapshot();
    // Indexes 2 and 4 are the ZMQ pusher and the Kafka consumer in the order of everyKind.
    varek::Pipeline::ConsumerStatus& pusher = snapshot.streams[0].consumers[2];
    pusher.lagPolicy = varek::LagPolicy::catchUp;
    pusher.catchUpLimit = {64 * 1048576, std::chrono::seconds(30)};
    pusher.feed = {true, 300, 4.5, 250};
    varek::Pipeline::ConsumerStatus& kafka = snapshot.streams[0].consumers[4];
    kafka.lagPolicy = varek::LagPolicy::catchUp;
    // The feed's last figures still say that it reads the recording, 100 bytes behind. The ended
    // flag must outweigh them, while the 600 bytes read back are a total and stay.
    kafka.feed = {true, 100, 1.5, 600};
    kafka.ended = true;
    RunStatusReport::Run run;
    run.config = &config;
    const vorqid::v1::RunStatus status = RunStatusReport::make(run, snapshot);
    const vorqid::v1::ConsumerState& reading = status.streams(0).consumers(2);
    EXPECT_EQ(reading.lag_policy(), vorqid::v1::LAG_POLICY_CATCH_UP);
    EXPECT_TRUE(reading.from_recording());
    EXPECT_EQ(reading.behind_bytes(), 300u);
    EXPECT_EQ(reading.behind_seconds(), 4.5);
    EXPECT_EQ(reading.from_recording_bytes(), 250u);
    // The limit reaches the status in bytes and whole seconds. The Kafka consumer was given none,
    // which is shown as 0.
    EXPECT_EQ(reading.catch_up_limit_bytes(), 64u * 1048576);
    EXPECT_EQ(reading.catch_up_limit_seconds(), 30u);
    const vorqid::v1::ConsumerState& ended = status.streams(0).consumers(4);
    EXPECT_FALSE(ended.from_recording());
    EXPECT_EQ(ended.behind_bytes(), 0u);
    EXPECT_EQ(ended.behind_seconds(), 0);
    EXPECT_EQ(ended.from_recording_bytes(), 600u);
    EXPECT_EQ(ended.catch_up_limit_bytes(), 0u);
    // A consumer that reads only the ring has these fields at their defaults.
    const vorqid::v1::ConsumerState& file = status.streams(0).consumers(0);
    EXPECT_FALSE(file.from_recording());
    EXPECT_EQ(file.from_recording_bytes(), 0u);
}

// Once the run is over, the status carries the verdict the manifest's rule gives, how the run
// ended and why; the losses, as the manifest records them with their lines, are there all along.
TEST(RunStatusReport, TheVerdictAndTheLossesAreTheManifests)
{
    // `verdict` and `reason` are expected empty while the run goes on, whatever `end` holds. `cut`
    // and `undelivered` are the two kinds of loss that a case can have, one at the stream and one
    // at its consumer.
    struct Case {
        const char* what;
        bool over;
        RunEnd end;
        std::string error;
        std::uint64_t cut;
        std::uint64_t undelivered;
        const char* verdict;
        const char* reason;
    };
    const char* const CUT = "stream 0: 2 datagrams cut to 16384 bytes (800 B cut off)";
    const char* const UNDELIVERED = "stream 0 consumer 0 (FileWriter): 300 B undelivered";
    // An error of the run outranks a loss: the last case has 300 bytes undelivered and is still
    // "failed", with the error as its reason. With two losses the reason quotes the first, the
    // stream's, and counts the other as "(and 1 more)".
    const Case cases[] = {
        {"stopped, nothing lost", true, RunEnd::stop, "", 0, 0, "clean", ""},
        {"going on, with a loss", false, RunEnd::shutdown, "", 2, 0, "", ""},
        {"ended by itself, datagrams cut", true, RunEnd::itself, "", 2, 0, "lost",
         "it lost data: stream 0: 2 datagrams cut to 16384 bytes (800 B cut off)"},
        {"two losses", true, RunEnd::stop, "", 2, 300, "lost",
         "it lost data: stream 0: 2 datagrams cut to 16384 bytes (800 B cut off) (and 1 more)"},
        {"shut down", true, RunEnd::shutdown, "", 0, 0, "interrupted", "vorqid shut down during the run"},
        {"an error of the run", true, RunEnd::itself, "card 0 refused a request", 0, 300, "failed",
         "card 0 refused a request"},
    };
    // A feed that gave up past its catch-up limit: its undelivered rest is the loss, named so.
    {
        varek::Pipeline::Snapshot snapshot;
        varek::Pipeline::StreamStatus stream;
        stream.received = 1000;
        // The feed took 200 bytes and left 800, so all 1000 are accounted for and no lag remains.
        stream.consumers = {counted(1000, 0, 0, 0), counted(200, 0, 0, 800, varek::LagPolicy::catchUp)};
        stream.consumers[0].kind = "FileWriter";
        stream.consumers[1].kind = "ZmqPusher";
        stream.consumers[1].catchUpLimit.bytes = 4194304;
        stream.consumers[1].feed.gaveUp = true;
        // The consumer has an error here but the run itself has none. The verdict is therefore
        // "lost" and not "failed", and its reason is the loss line, not this text.
        stream.consumers[1].error = "ZmqPusher8192: 5000000 B (2.0 s) behind the stream, past its catch-up limit of "
                                    "4194304 B; the rest of the stream is left undelivered";
        for (auto& consumer : stream.consumers) {
            consumer.ended = true;
        }
        snapshot.streams = {stream};
        RunStatusReport::Run run;
        run.over = true;
        run.end = RunEnd::stop;
        const vorqid::v1::RunStatus status = RunStatusReport::make(run, snapshot);
        // Compared with a plain undelivered rest, the line goes on to say why, with the limit in
        // bytes. That part comes from gaveUp and the limit set above.
        const std::string line = "stream 0 consumer 1 (ZmqPusher): 800 B undelivered: it fell further behind than its "
                                 "catch-up limit of 4194304 B";
        EXPECT_EQ(status.verdict(), "lost");
        EXPECT_EQ(status.verdict_reason(), "it lost data: " + line);
        ASSERT_EQ(status.streams(0).consumers(1).losses_size(), 1);
        EXPECT_EQ(status.streams(0).consumers(1).losses(0).reason(), "undelivered");
        EXPECT_EQ(status.streams(0).consumers(1).losses(0).line(), line);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        varek::Pipeline::Snapshot snapshot;
        varek::Pipeline::StreamStatus stream;
        stream.received = 1000;
        stream.loss = varek::VarekReceiver::Loss{};
        stream.loss->cut = c.cut;
        // 400 bytes cut off each datagram, so the 2 of the cases make the 800 B in the expected
        // lines.
        stream.loss->cutBytes = c.cut * 400;
        // What is undelivered is taken from the handled bytes, so the consumer's counts add up to
        // the 1000 received.
        stream.consumers = {counted(1000 - c.undelivered, 0, 0, c.undelivered)};
        stream.consumers[0].kind = "FileWriter";
        stream.consumers[0].ended = c.over;
        snapshot.streams = {stream};
        RunStatusReport::Run run;
        run.over = c.over;
        run.error = c.error;
        run.end = c.end;
        const vorqid::v1::RunStatus status = RunStatusReport::make(run, snapshot);
        EXPECT_EQ(status.verdict(), c.verdict);
        EXPECT_EQ(status.verdict_reason(), c.reason);
        // The name is taken from the manifest's own function, so the two cannot differ. It stays
        // empty until the run is over, also in the case that already has an `end` set.
        EXPECT_EQ(status.ended_by(), c.over ? RunManifest::endName(c.end) : "");
        const vorqid::v1::StreamState& out = status.streams(0);
        // The loss figures are present in each case, but a count of 0 makes no entry. The case
        // still going on has its entry already, while its verdict is empty.
        ASSERT_EQ(out.losses_size(), c.cut != 0 ? 1 : 0);
        if (c.cut != 0) {
            EXPECT_EQ(out.losses(0).reason(), "cut");
            EXPECT_EQ(out.losses(0).count(), 2u);
            EXPECT_EQ(out.losses(0).bytes(), 800u);
            EXPECT_EQ(out.losses(0).line(), CUT);
        }
        // The consumer's loss is listed under the consumer and not with the stream's, so the two
        // lists are tested apart.
        ASSERT_EQ(out.consumers(0).losses_size(), c.undelivered != 0 ? 1 : 0);
        if (c.undelivered != 0) {
            EXPECT_EQ(out.consumers(0).losses(0).reason(), "undelivered");
            EXPECT_EQ(out.consumers(0).losses(0).bytes(), 300u);
            EXPECT_EQ(out.consumers(0).losses(0).line(), UNDELIVERED);
        }
    }
}

}  // namespace
}  // namespace varek::service
