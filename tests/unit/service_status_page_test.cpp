// The status page's figures: the rates it measures between the snapshots it is handed, the minutes
// of them it keeps, the run's status from its source with the paths cut to file names, and its
// files built into the program.

#include "service/StatusPage.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varek::service {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// Drives a StatusPage directly, with no server or pipeline behind it: times and snapshots are made
// up by the tests, so every expected rate can be worked out by hand. Results are read the way a
// browser gets them, by parsing the text of json() back into a protobuf Struct and picking fields
// out of it. A page takes its figures by beginRun() and then sample(), and its run status from a
// source callback that counts only while the handle from show() lives. Each test builds its own
// page, so no state passes between them.
varek::Pipeline::Snapshot figures(std::uint64_t received, const std::vector<std::uint64_t>& handled)
{
    varek::Pipeline::StreamStatus stream;
    stream.received = received;
    for (const std::uint64_t bytes : handled) {
        varek::Pipeline::ConsumerStatus consumer;
        consumer.handled = bytes;
        stream.consumers.push_back(consumer);
    }
    varek::Pipeline::Snapshot snapshot;
    snapshot.streams.push_back(stream);
    return snapshot;
}

// A parse failure is recorded but does not stop the test: the caller gets whatever was filled in,
// and later lookups then fail with their own messages. A Struct takes only a JSON object at the
// top level and holds every number as a double.
Struct parsed(const std::string& json)
{
    Struct out;
    const auto status = google::protobuf::util::JsonStringToMessage(json, &out);
    EXPECT_TRUE(status.ok()) << status.ToString() << "\n" << json;
    return out;
}

// A missing field fails the test and yields a shared empty Value, so chained calls go on with
// defaults (0, an empty string, an empty list) instead of dereferencing end(). The reference
// otherwise points into the object, which must outlive its use.
const Value& field(const Struct& object, const std::string& name)
{
    static const Value none;
    const auto found = object.fields().find(name);
    EXPECT_NE(found, object.fields().end()) << "no field " << name;
    return found == object.fields().end() ? none : found->second;
}

// Each sample's time and its stream's rate, then its consumers' rates.
std::vector<std::vector<double>> rates(const Struct& report)
{
    std::vector<std::vector<double>> out;
    for (const Value& sample : field(report, "history").list_value().values()) {
        std::vector<double> row{field(sample.struct_value(), "time").number_value()};
        // Only the first stream is read, which is enough because figures() makes exactly one; a
        // sample without streams would break values(0).
        const Struct& stream = field(sample.struct_value(), "streams").list_value().values(0).struct_value();
        row.push_back(field(stream, "rate").number_value());
        for (const Value& consumer : field(stream, "consumers").list_value().values()) {
            row.push_back(consumer.number_value());
        }
        out.push_back(row);
    }
    return out;
}

TEST(StatusPage, MeasuresRatesBetweenSnapshotsAndFromZeroAtEachRun)
{
    StatusPage page;
    page.beginRun(100);
    page.sample(101, figures(1000, {500, 1000}));
    page.sample(103, figures(5000, {4500, 5000}));
    // A snapshot that shows less than the one before (taken earlier) is no negative rate.
    page.sample(104, figures(4000, {4500, 6000}));
    // A new run sets the baseline back to zero bytes at time 200 but keeps the earlier samples.
    // Measured against the 4000 bytes of the old run, the next 100 would look like a fall and show
    // as 0.
    page.beginRun(200);
    page.sample(200.5, figures(100, {50, 100}));
    const Struct report = parsed(page.json(201));
    EXPECT_EQ(field(report, "now").number_value(), 201);
    // Each rate is the growth in bytes over the time since the previous sample or the run's start.
    // The stream gives (1000 - 0) / 1 = 1000, then (5000 - 1000) / 2 = 2000, then 0 for the fall
    // to 4000, while the second consumer still gains 6000 - 5000 = 1000. In the new run 100 bytes
    // in 0.5 s make 200.
    const std::vector<std::vector<double>> expected = {
        {101, 1000, 500, 1000},
        {103, 2000, 2000, 2000},
        {104, 0, 0, 1000},
        {200.5, 200, 100, 200},
    };
    // Comparing doubles exactly works here because all these times and quotients have exact binary
    // values.
    EXPECT_EQ(rates(report), expected);
}

TEST(StatusPage, KeepsTheLastMinutesOfSamples)
{
    StatusPage page;
    page.beginRun(0);
    const std::size_t more = 5;
    for (std::size_t second = 1; second <= StatusPage::HISTORY + more; ++second) {
        page.sample(static_cast<double>(second), figures(second * 1000, {second * 1000}));
    }
    const std::vector<std::vector<double>> kept = rates(parsed(page.json(1000)));
    // Fatal on a mismatch, since front() and back() below need a row to read.
    ASSERT_EQ(kept.size(), StatusPage::HISTORY);
    // With five samples too many, those of seconds 1 to 5 are gone and second 6 comes first. Its
    // rate is still 1000, although the sample it was measured against is no longer kept.
    EXPECT_EQ(kept.front(), (std::vector<double>{static_cast<double>(more + 1), 1000, 1000}));
    EXPECT_EQ(kept.back().front(), static_cast<double>(StatusPage::HISTORY + more));
}

TEST(StatusPage, ShowsItsSourcesRunWithFileNamesOnlyWhileTheSourceIsShown)
{
    StatusPage page;
    EXPECT_EQ(field(field(parsed(page.json(1)), "status").struct_value(), "state").string_value(), "RUN_STATE_NONE");
    vorqid::v1::RunStatus status;
    status.set_run_no(5);
    status.set_state(vorqid::v1::RUN_STATE_RUNNING);
    status.set_manifest("/srv/data/vorqid/run_5/run_5.manifest.json");
    vorqid::v1::StreamState* stream = status.add_streams();
    stream->set_source("127.0.0.1:5000");
    stream->set_received(123456789);
    vorqid::v1::ConsumerState* consumer = stream->add_consumers();
    consumer->set_kind("FileWriter");
    consumer->add_artifacts("/srv/data/vorqid/run_5/run_5_0000.dat");
    consumer->add_artifacts("tcp://127.0.0.1:5555");
    consumer->add_artifacts("frames[0]");
    {
        // The handle must be kept in a variable, as its end withdraws the source. The lambda
        // refers to the local status, which therefore has to outlive the handle.
        const StatusPage::Shown shown = page.show([&status] { return status; });
        // Copied on purpose: the parsed Struct is a temporary that dies at the end of this
        // statement, and a reference into it would dangle.
        const Struct shownStatus = field(parsed(page.json(1)), "status").struct_value();
        EXPECT_EQ(field(shownStatus, "run_no").number_value(), 5);
        EXPECT_EQ(field(shownStatus, "state").string_value(), "RUN_STATE_RUNNING");
        EXPECT_EQ(field(shownStatus, "manifest").string_value(), "run_5.manifest.json");
        const Struct shownStream = field(shownStatus, "streams").list_value().values(0).struct_value();
        // Protobuf's own JSON mapping writes 64-bit integers as strings, and number_value() of a
        // string is 0, so a count left in that form would fail here.
        EXPECT_EQ(field(shownStream, "received").number_value(), 123456789) << "counts are numbers";
        EXPECT_EQ(field(shownStream, "source").string_value(), "127.0.0.1:5000");
        std::vector<std::string> artifacts;
        const Struct shownConsumer = field(shownStream, "consumers").list_value().values(0).struct_value();
        for (const Value& artifact : field(shownConsumer, "artifacts").list_value().values()) {
            artifacts.push_back(artifact.string_value());
        }
        EXPECT_EQ(artifacts, (std::vector<std::string>{"run_5_0000.dat", "tcp://127.0.0.1:5555", "frames[0]"}));
        // Searches the whole text, so a path leaking through a field not checked above is caught
        // too.
        EXPECT_EQ(page.json(1).find("/srv/data"), std::string::npos) << "no path beyond a file's name";
    }
    EXPECT_EQ(field(field(parsed(page.json(1)), "status").struct_value(), "state").string_value(), "RUN_STATE_NONE")
        << "the source is no longer asked once it has gone";
}

// Every text of the status says no more of a path than its file's name; what is not a path stays.
TEST(StatusPage, CutsEveryPathInTheStatusToItsFileName)
{
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"cannot write /srv/data/run_5/run_5_0001.dat: No space left on device.",
         "cannot write run_5_0001.dat: No space left on device."},
        {"ipc:///run/vorqid/preview.sock", "ipc://preview.sock"},
        {"tcp://127.0.0.1:5555", "tcp://127.0.0.1:5555"},
        {"the card (/dev/vorqi0) refused", "the card (vorqi0) refused"},
        {"\"/srv/data/run_5\" is full", "\"run_5\" is full"},
        {"path=/srv/data/x.dat, again", "path=x.dat, again"},
        {"1/2 of the ring, frames[0]", "1/2 of the ring, frames[0]"},
        {"/", ""},
    };
    // Each text goes into six fields at the run, stream and consumer levels, so a field left out
    // of the cutting fails on its own.
    for (const auto& c : cases) {
        vorqid::v1::RunStatus status;
        status.set_state(vorqid::v1::RUN_STATE_FAILED);
        status.set_verdict_reason(c.text);
        vorqid::v1::StreamState* stream = status.add_streams();
        stream->set_error(c.text);
        stream->add_losses()->set_line(c.text);
        vorqid::v1::ConsumerState* consumer = stream->add_consumers();
        consumer->set_place(c.text);
        consumer->set_error(c.text);
        consumer->add_losses()->set_line(c.text);
        StatusPage page;
        const StatusPage::Shown shown = page.show([&status] { return status; });
        const Struct run = field(parsed(page.json(1)), "status").struct_value();
        const Struct streamShown = field(run, "streams").list_value().values(0).struct_value();
        const Struct consumerShown = field(streamShown, "consumers").list_value().values(0).struct_value();
        const std::string texts[] = {
            field(run, "verdict_reason").string_value(),
            field(streamShown, "error").string_value(),
            field(field(streamShown, "losses").list_value().values(0).struct_value(), "line").string_value(),
            field(consumerShown, "place").string_value(),
            field(consumerShown, "error").string_value(),
            field(field(consumerShown, "losses").list_value().values(0).struct_value(), "line").string_value(),
        };
        for (const std::string& text : texts) {
            EXPECT_EQ(text, c.shown) << c.text;
        }
    }
}

TEST(StatusPage, ServesItsBuiltInFilesAndTheFiguresAtTheirPathsOnly)
{
    StatusPage page;
    // The page has had no sample, hence the empty history; the match also fixes that the JSON has
    // no space after the colon.
    const struct {
        const char* path;
        const char* type;
        const char* holds;
    } served[] = {
        {"/", "text/html; charset=utf-8", "<script src=\"status.js\""},
        {"/index.html", "text/html; charset=utf-8", "<script src=\"status.js\""},
        {"/status.js", "text/javascript; charset=utf-8", "fetch(\"status.json\""},
        {"/status.css", "text/css; charset=utf-8", "svg .line"},
        {"/status.json", "application/json", "\"history\":[]"},
    };
    for (const auto& s : served) {
        const std::optional<StatusPage::Reply> reply = page.get(s.path);
        ASSERT_TRUE(reply.has_value()) << s.path;
        EXPECT_EQ(reply->contentType, s.type) << s.path;
        EXPECT_NE(reply->body.find(s.holds), std::string::npos) << s.path;
    }
    // Paths are matched as they stand: a missing leading slash, a trailing one or a dot segment is
    // not tidied up into a known path but gets no reply.
    for (const char* path : {"", "index.html", "//", "/status", "/status.js/", "/./status.js", "/../status.js"}) {
        EXPECT_FALSE(page.get(path).has_value()) << path;
    }
}

}  // namespace
}  // namespace varek::service
