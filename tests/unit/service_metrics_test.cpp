// The metrics exporter in-process, scraped over loopback: which addresses it takes, counters that
// go on across runs and never go down, late figures of an earlier run left out, the gauges of a
// run that ended, the figures read from the system, and the paths its server answers.

#include "receivers/VarekIpReceiver.h"
#include "service/MetricsExporter.h"
#include "tests/MetricsScrape.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace varek::service {
namespace {

using Samples = std::map<std::string, double>;
using varek::test::httpGet;
using varek::test::metricSamples;
using varek::test::scrapeMetrics;

// The good addresses are only checked and not bound, so the result does not hang on which ports
// are free. Each bad one is tried both ways: checkAddress returns a status whose message can be
// examined, and the constructor must throw for the same text.
TEST(MetricsExporter, TakesOnlyANumericHostAndAPort)
{
    // Both ends of the port range are here: 0, which asks the system for a free port, and 65535.
    // An IPv6 host stands in brackets, which keep its own colons apart from the one before the
    // port.
    for (const char* good : {"127.0.0.1:0", "127.0.0.1:9780", "0.0.0.0:65535", "[::1]:9780"}) {
        const varek::Status checked = MetricsExporter::checkAddress(good);
        EXPECT_TRUE(checked.ok()) << good << ": " << checked.message();
    }
    // `says` is a part of the expected message, not the whole. The first eight fail on their form:
    // no colon, no host, or a port that is no number up to 65535. The last four have the form but
    // not a numeric host. "::1:9780" is cut at its last colon, so the message quotes "::1" as the
    // host.
    const struct {
        const char* address;
        const char* says;
    } bad[] = {
        {"", "HOST:PORT"},
        {"9780", "HOST:PORT"},
        {":9780", "HOST:PORT"},
        {"127.0.0.1", "HOST:PORT"},
        {"127.0.0.1:", "HOST:PORT"},
        {"127.0.0.1:65536", "HOST:PORT"},
        {"127.0.0.1:port", "HOST:PORT"},
        {"unix:/run/vorqid/metrics.sock", "HOST:PORT"},
        {"localhost:9780", "\"localhost\" is not a numeric address"},
        {"::1:9780", "\"::1\" is not a numeric address"},
        {"[localhost]:9780", "\"[localhost]\" is not a numeric address"},
        {"127.0.0.256:9780", "\"127.0.0.256\" is not a numeric address"},
    };
    for (const auto& c : bad) {
        const varek::Status checked = MetricsExporter::checkAddress(c.address);
        EXPECT_EQ(checked.code(), varek::StatusCode::invalidArgument) << c.address;
        EXPECT_NE(checked.message().find(c.says), std::string::npos) << c.address << ": " << checked.message();
        EXPECT_THROW(MetricsExporter{c.address}, std::runtime_error) << c.address;
    }
}

// Port 0 lets the system pick, and port() gives the number really bound, so the test needs no
// fixed port that another process might hold. The second exporter asks for that very number while
// the first is still alive.
TEST(MetricsExporter, APortInUseIsRefusedWithAReason)
{
    MetricsExporter first("127.0.0.1:0");
    ASSERT_GT(first.port(), 0);
    const std::string taken = "127.0.0.1:" + std::to_string(first.port());
    EXPECT_THROW(MetricsExporter{taken}, std::runtime_error);
    // The failed attempt must leave the first server as it was, so it is scraped once more.
    EXPECT_TRUE(scrapeMetrics(first.port()).has_value()) << "the first still serves";
}

// Makes a snapshot of one stream with one FileWriter. `handled` must not exceed `received`: the
// ring's fill is their unsigned difference and would wrap to a huge number. `failed` sets three
// things at once: the full ring, the consumer's error and 7 flushed bytes.
varek::Pipeline::Snapshot udpRun(std::uint64_t received, std::uint64_t drops, std::uint64_t handled, std::size_t files,
                                 bool failed)
{
    varek::Pipeline::StreamStatus stream;
    stream.received = received;
    // One wrap for each full 1000 bytes, so 5000 received gives 5 wraps. It is a figure to
    // recognise in the scrape and has no tie to the buffer size of 4096.
    stream.wraps = static_cast<int>(received / 1000);
    stream.bufferSize = 4096;
    stream.bufferUsed = received - handled;
    // The fields are set by position, so their order here must follow the struct. The different
    // multiples show up a series fed from the wrong field: with 3 drops the scrape has 3 kernel
    // drops, 6 cut datagrams, 600 cut bytes, 9 empty and 12 refused.
    stream.loss = varek::VarekIpReceiver::Loss{drops, 1, drops * 2, drops * 200, drops * 3, drops * 4};
    stream.full = failed;
    varek::Pipeline::ConsumerStatus consumer;
    consumer.kind = "FileWriter";
    consumer.handled = handled;
    consumer.durable = handled / 2;
    consumer.flushed = failed ? 7 : 0;
    // Just the number of files is used here, so the entries are left as they are made by default.
    consumer.files.resize(files);
    consumer.error = failed ? "write failed" : "";
    stream.consumers.push_back(consumer);
    varek::Pipeline::Snapshot snapshot;
    snapshot.streams.push_back(stream);
    return snapshot;
}

// Without an answer the check fails but the test goes on with an empty map, so each series looked
// up later is reported as absent instead of an empty optional being read.
Samples scraped(const MetricsExporter& exporter)
{
    const auto text = scrapeMetrics(exporter.port());
    EXPECT_TRUE(text.has_value()) << "no answer on port " << exporter.port();
    return text ? metricSamples(*text) : Samples{};
}

// An absent series gives -1, which equals none of the values expected in these tests. The failed
// expectation names the series, as the comparison that follows shows only numbers.
double at(const Samples& samples, const std::string& series)
{
    const auto found = samples.find(series);
    EXPECT_NE(found, samples.end()) << "no series " << series;
    return found == samples.end() ? -1 : found->second;
}

// Series are looked up by their whole text, labels included, so the labels must stand in just this
// order, which is alphabetical. As std::string these can be joined to a name in quotes with +.
const std::string STREAM = "{stream=\"0\"}";
const std::string CONSUMER = "{consumer=\"0\",stream=\"0\"}";

TEST(MetricsExporter, CountersGoOnAcrossRunsAndNeverGoDown)
{
    MetricsExporter exporter("127.0.0.1:0");
    Samples before = scraped(exporter);
    EXPECT_EQ(at(before, "vorqid_running"), 0);
    EXPECT_EQ(before.count("vorqid_run_number"), 0u) << "no run yet";
    EXPECT_EQ(at(before, "vorqid_build_info{version=\"" + std::to_string(VORQI_VERSION_MAJOR) + "." +
                             std::to_string(VORQI_VERSION_MINOR) + "." + std::to_string(VORQI_VERSION_PATCH) + "\"}"),
              1);

    // beginRun takes the run number that is shown and returns a separate value that update and
    // endRun need. That value tells the exporter which run some figures belong to, also when they
    // arrive after the run is over.
    const std::uint64_t first = exporter.beginRun(7);
    exporter.update(first, udpRun(3000, 2, 2500, 1, false));
    // A snapshot that shows less (taken earlier, handed over later) must not lower a counter.
    exporter.update(first, udpRun(1000, 1, 500, 0, false));
    Samples during = scraped(exporter);
    EXPECT_EQ(at(during, "vorqid_running"), 1);
    EXPECT_EQ(at(during, "vorqid_run_number"), 7);
    EXPECT_EQ(at(during, "vorqid_stream_received_bytes_total" + STREAM), 3000);
    // Both snapshots leave 500 bytes in the ring (3000 - 2500 and 1000 - 500), so this holds
    // whichever of the two the gauge follows. The received counter above is what shows that the
    // older one lowered nothing.
    EXPECT_EQ(at(during, "vorqid_stream_ring_used_bytes" + STREAM), 500);
    EXPECT_EQ(at(during, "vorqid_stream_ring_size_bytes" + STREAM), 4096);
    EXPECT_EQ(at(during, "vorqid_consumer_info{consumer=\"0\",kind=\"FileWriter\",policy=\"hold\",stream=\"0\"}"), 1);
    // The series is there with 0 before the ring has ever filled, so a reader sees the step from 0
    // to 1.
    EXPECT_EQ(at(during, "vorqid_stream_ring_full_total" + STREAM), 0);

    // The last snapshot comes with endRun and raises the counters from 3000 to 5000 received
    // bytes. This sum is what the next run's counts are added to.
    exporter.endRun(first, udpRun(5000, 3, 5000, 2, true));
    const std::uint64_t second = exporter.beginRun(8);
    // The first run's supervisor tick, late: its figures were counted by its end already.
    exporter.update(first, udpRun(9000, 9, 9000, 9, false));
    // A run counts from 0 again, so its 2000 bytes go on top of the 5000 of the run before.
    exporter.update(second, udpRun(2000, 1, 1000, 1, true));
    Samples later = scraped(exporter);
    // Each sum is the first run's final figure plus the second run's latest one. Had the late
    // snapshot been taken, its 9000 bytes and 9 drops would show in the received, wrap and loss
    // series.
    const struct {
        std::string series;
        double value;
    } expected[] = {
        {"vorqid_runs_total", 2},
        {"vorqid_run_number", 8},
        {"vorqid_running", 1},
        {"vorqid_stream_received_bytes_total" + STREAM, 5000 + 2000},
        {"vorqid_stream_ring_wraps_total" + STREAM, 5 + 2},
        {"vorqid_stream_kernel_drops_total" + STREAM, 3 + 1},
        {"vorqid_stream_cut_datagrams_total" + STREAM, 6 + 2},
        {"vorqid_stream_cut_bytes_total" + STREAM, 600 + 200},
        {"vorqid_stream_empty_datagrams_total" + STREAM, 9 + 3},
        {"vorqid_stream_full_refused_datagrams_total" + STREAM, 12 + 4},
        {"vorqid_stream_ring_full_total" + STREAM, 1 + 1},
        {"vorqid_consumer_handled_bytes_total" + CONSUMER, 5000 + 1000},
        {"vorqid_consumer_durable_bytes_total" + CONSUMER, 2500 + 500},
        {"vorqid_consumer_flushed_bytes_total" + CONSUMER, 7 + 7},
        {"vorqid_consumer_files_total" + CONSUMER, 2 + 1},
        {"vorqid_consumer_write_errors_total" + CONSUMER, 1 + 1},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(at(later, e.series), e.value) << e.series;
    }

    exporter.endRun(second, udpRun(2000, 1, 2000, 1, true));
    // This one comes after its own run has ended, with no newer run begun. Taken in, it would
    // raise the received bytes to 9000 and show 2000 bytes in a ring that is gone.
    exporter.update(second, udpRun(4000, 1, 2000, 1, true));
    Samples after = scraped(exporter);
    EXPECT_EQ(at(after, "vorqid_running"), 0);
    EXPECT_EQ(at(after, "vorqid_stream_received_bytes_total" + STREAM), 7000) << "a tick after the end counts nothing";
    EXPECT_EQ(at(after, "vorqid_stream_ring_used_bytes" + STREAM), 0) << "the ring went with the run";
    EXPECT_EQ(at(after, "vorqid_stream_ring_size_bytes" + STREAM), 0);
}

// Where a feed reads and how far behind it is are gauges of the run, gone to 0 with its end; what
// it read back from the recording is a counter that goes on across runs; its limit is as given.
TEST(MetricsExporter, SaysWhereEachFeedReadsHowFarBehindItIsAndItsLimit)
{
    MetricsExporter exporter("127.0.0.1:0");
    // Builds on udpRun: consumer 0 is the recording, which has handled all 9000 bytes, and
    // consumer 1 is the feed. The feed has handled 9000 less what it is behind, so that its counts
    // agree with each other.
    const auto feeding = [](bool fromRecording, std::uint64_t behind, double seconds, std::uint64_t readBack,
                            bool ended) {
        varek::Pipeline::Snapshot snapshot = udpRun(9000, 0, 9000, 1, false);
        // Appended second, so its index is 1, the label that FEED looks for.
        varek::Pipeline::ConsumerStatus& feed = snapshot.streams[0].consumers.emplace_back();
        feed.kind = "ZmqPusher";
        feed.lagPolicy = varek::LagPolicy::catchUp;
        feed.catchUpLimit = {64 << 20, std::chrono::seconds(120)};
        feed.handled = 9000 - behind;
        // Set by position: whether it reads the recording, bytes behind, seconds behind, bytes
        // read back.
        feed.feed = {fromRecording, behind, seconds, readBack};
        feed.ended = ended;
        return snapshot;
    };
    const std::string FEED = "{consumer=\"1\",stream=\"0\"}";
    const std::uint64_t first = exporter.beginRun(1);
    exporter.update(first, feeding(true, 3000, 2.5, 1000, false));
    Samples during = scraped(exporter);
    EXPECT_EQ(at(during, "vorqid_consumer_info{consumer=\"1\",kind=\"ZmqPusher\",policy=\"catch_up\",stream=\"0\"}"),
              1);
    EXPECT_EQ(at(during, "vorqid_consumer_reads_recording" + FEED), 1);
    EXPECT_EQ(at(during, "vorqid_consumer_behind_bytes" + FEED), 3000);
    EXPECT_EQ(at(during, "vorqid_consumer_behind_seconds" + FEED), 2.5);
    EXPECT_EQ(at(during, "vorqid_consumer_from_recording_bytes_total" + FEED), 1000);
    EXPECT_EQ(at(during, "vorqid_consumer_catch_up_limit_bytes" + FEED), 64 << 20);
    EXPECT_EQ(at(during, "vorqid_consumer_catch_up_limit_seconds" + FEED), 120);
    EXPECT_EQ(at(during, "vorqid_consumer_reads_recording" + CONSUMER), 0) << "the recording reads the ring";
    EXPECT_EQ(at(during, "vorqid_consumer_catch_up_limit_bytes" + CONSUMER), 0);

    // The feed has caught up and is on the ring again. Its place and distance are gauges, so they
    // may fall, here from 3000 bytes to 10.
    exporter.update(first, feeding(false, 10, 0.5, 3000, false));
    Samples rejoined = scraped(exporter);
    EXPECT_EQ(at(rejoined, "vorqid_consumer_reads_recording" + FEED), 0);
    EXPECT_EQ(at(rejoined, "vorqid_consumer_behind_bytes" + FEED), 10);

    // The last snapshot still has the feed reading the recording and not ended, so the zeros below
    // come from the end of the run itself. The 4000 bytes read back are counted all the same.
    exporter.endRun(first, feeding(true, 500, 1.0, 4000, false));
    Samples ended = scraped(exporter);
    EXPECT_EQ(at(ended, "vorqid_consumer_reads_recording" + FEED), 0) << "nothing reads once the run is over";
    EXPECT_EQ(at(ended, "vorqid_consumer_behind_bytes" + FEED), 0);
    EXPECT_EQ(at(ended, "vorqid_consumer_behind_seconds" + FEED), 0);
    EXPECT_EQ(at(ended, "vorqid_consumer_from_recording_bytes_total" + FEED), 4000);

    const std::uint64_t second = exporter.beginRun(2);
    // Here the run goes on but the feed has ended. The snapshot's 20 bytes behind and its place
    // must not be shown, while its 700 bytes read back still count.
    exporter.update(second, feeding(true, 20, 0.1, 700, true));
    Samples next = scraped(exporter);
    EXPECT_EQ(at(next, "vorqid_consumer_from_recording_bytes_total" + FEED), 4000 + 700);
    EXPECT_EQ(at(next, "vorqid_consumer_reads_recording" + FEED), 0) << "an ended feed reads from nowhere";
    EXPECT_EQ(at(next, "vorqid_consumer_behind_bytes" + FEED), 0);
}

// Seconds since the epoch with their fraction, the same unit as the exporter's start times, so the
// two can be compared directly.
double wallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A source's position in the list given to beginRun is its stream label. The start time cannot be
// known exactly, so the clock is read just before and just after the call and the figure must lie
// between.
TEST(MetricsExporter, NamesEachStreamsSourceAndTheRunsStartForTheCurrentRunOnly)
{
    MetricsExporter exporter("127.0.0.1:0");
    EXPECT_EQ(at(scraped(exporter), "vorqid_run_start_time_seconds"), 0) << "no run yet";
    const double before = wallClock();
    exporter.beginRun(1, {"127.0.0.1:5000", "pci 2"});
    const double after = wallClock();
    Samples first = scraped(exporter);
    EXPECT_EQ(at(first, "vorqid_stream_info{source=\"127.0.0.1:5000\",stream=\"0\"}"), 1);
    EXPECT_EQ(at(first, "vorqid_stream_info{source=\"pci 2\",stream=\"1\"}"), 1);
    const double started = at(first, "vorqid_run_start_time_seconds");
    // The text format rounds to the millisecond at worst.
    EXPECT_GE(started, before - 0.001);
    EXPECT_LE(started, after + 0.001);

    // The second run begins without an endRun for the first and has one source instead of two.
    // Both old info series must go, also that of stream 1, which has no successor to replace it.
    exporter.beginRun(2, {"0.0.0.0:6000"});
    Samples second = scraped(exporter);
    EXPECT_EQ(at(second, "vorqid_stream_info{source=\"0.0.0.0:6000\",stream=\"0\"}"), 1);
    EXPECT_EQ(second.count("vorqid_stream_info{source=\"127.0.0.1:5000\",stream=\"0\"}"), 0u);
    EXPECT_EQ(second.count("vorqid_stream_info{source=\"pci 2\",stream=\"1\"}"), 0u);
    // Equal is allowed, as the two runs may begin within the same rounded instant.
    EXPECT_GE(at(second, "vorqid_run_start_time_seconds"), started);
}

TEST(MetricsExporter, ReadsTheDataRootsFreeSpaceAndTheProcessAtEachScrape)
{
    const std::filesystem::path root = std::filesystem::temp_directory_path();
    MetricsExporter exporter("127.0.0.1:0", root);
    // Made here rather than fetched, so that no socket of a scrape, still closing in the server,
    // is among the descriptors counted.
    const Samples first = metricSamples(exporter.scrape());
    // Three more descriptors, counted by the next scrape.
    int pipe[2];
    // A pipe takes two descriptors and the open below one, which makes the three. They must stay
    // open until the second scrape is made.
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const Samples second = metricSamples(exporter.scrape());
    for (const int fd : {pipe[0], pipe[1], null}) {
        ::close(fd);
    }
    // Just the difference is tested, as the number the test process has open to begin with is not
    // known.
    EXPECT_EQ(at(second, "process_open_fds"), at(first, "process_open_fds") + 3);
    EXPECT_GE(at(second, "process_cpu_seconds_total"), at(first, "process_cpu_seconds_total"));
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit, which is the one that makes an open fail.
    EXPECT_EQ(at(first, "process_max_fds"), static_cast<double>(limit.rlim_cur));
    EXPECT_GT(at(first, "process_resident_memory_bytes"), 0);
    EXPECT_GE(at(first, "process_virtual_memory_bytes"), at(first, "process_resident_memory_bytes"));
    // The boot time the start is counted from is in whole seconds.
    EXPECT_LE(at(first, "process_start_time_seconds"), wallClock() + 1);
    // With the bound above, this shows that the start is given in epoch seconds and not in seconds
    // since boot.
    EXPECT_GT(at(first, "process_start_time_seconds"), wallClock() - 3600) << "started within the hour";

    const Samples served = scraped(exporter);
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(root.c_str(), &disk), 0);
    // statvfs counts f_blocks in units of f_frsize, not f_bsize. The size can be compared exactly;
    // the free space may change between the two readings as other processes write, so it only gets
    // bounds.
    EXPECT_EQ(at(served, "vorqid_data_root_size_bytes"), static_cast<double>(disk.f_blocks) * disk.f_frsize);
    EXPECT_GT(at(served, "vorqid_data_root_free_bytes"), 0);
    EXPECT_LE(at(served, "vorqid_data_root_free_bytes"), at(served, "vorqid_data_root_size_bytes"));
    EXPECT_EQ(served.count("process_open_fds"), 1u) << "a scrape over HTTP has the process's figures too";

    MetricsExporter withoutRoot("127.0.0.1:0");
    EXPECT_EQ(scraped(withoutRoot).count("vorqid_data_root_free_bytes"), 0u) << "no data root, no figure";
}

// The server answers only its own paths, from memory; nothing of a path reaches the file system.
TEST(MetricsExporter, ServesTheStatusPageAndNothingElse)
{
    // Paths are matched whole: "/metrics/" and "/status.json/x" are not found although a served
    // path is their beginning. A query is left out of the match, so "/status.js?x=1" gives the
    // script.
    MetricsExporter exporter("127.0.0.1:0");
    const struct {
        const char* path;
        int status;
        const char* type;
    } cases[] = {
        {"/", 200, "text/html"},
        {"/index.html", 200, "text/html"},
        {"/status.js", 200, "text/javascript"},
        {"/status.css", 200, "text/css"},
        {"/status.json", 200, "application/json"},
        {"/metrics", 200, "text/plain; version=0.0.4"},
        {"/metrics/", 404, "text/plain"},
        {"/status.json/x", 404, "text/plain"},
        {"/web/status.js", 404, "text/plain"},
        {"/../../../../etc/passwd", 404, "text/plain"},
        {"/%2e%2e/%2e%2e/etc/passwd", 404, "text/plain"},
        {"/etc/passwd", 404, "text/plain"},
        {"/CMakeLists.txt", 404, "text/plain"},
        {"/status.js?x=1", 200, "text/javascript"},
    };
    for (const auto& c : cases) {
        const auto reply = httpGet(exporter.port(), c.path);
        // Ends the test here, as the lines below read from the reply.
        ASSERT_TRUE(reply.has_value()) << c.path;
        EXPECT_EQ(reply->status, c.status) << c.path;
        EXPECT_NE(reply->head.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.path << "\n"
                                                                                               << reply->head;
        // The policy header is expected with each reply, the 404s and the metrics included.
        EXPECT_NE(reply->head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << c.path;
        // "root:" is how the superuser's line in /etc/passwd begins, so it would give away a reply
        // made from that file.
        EXPECT_EQ(reply->body.find("root:"), std::string::npos) << c.path;
    }
    const auto page = httpGet(exporter.port(), "/");
    ASSERT_TRUE(page.has_value());
    bool embedded = false;
    // Looks for an asset that has both the name index.html and exactly the body served. Without
    // such an asset the flag stays false and the check fails.
    for (const StatusPage::Asset& asset : StatusPage::assets()) {
        embedded = embedded || (asset.name == "index.html" && page->body == asset.body);
    }
    EXPECT_TRUE(embedded) << "\"/\" is the page built into the program";
}

}  // namespace
}  // namespace varek::service
