// vorqid's status page in a real browser: headless Chromium loads it from a vorqid on loopback
// while a known UDP stream is recorded, and the page it rendered must show the run, the stream's
// and the consumer's exact figures, the file names without the data root, and a plot with points.
// A screenshot of it is left in the test's folder for a person to look at.

#include "tests/MetricsScrape.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/PipelineBuild.h"
#include "tests/integration/ProgramPath.h"
#include "tests/integration/StreamTools.h"
#include "tests/integration/VorqidDaemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
namespace rpc = varek::rpc;
using namespace std::chrono_literals;

// Not a multiple of a datagram or a file, so that a figure rounded anywhere shows.
constexpr std::uint64_t BYTES = 2345679;
constexpr std::uint64_t MAX_FILE_SIZE = 1000000;
constexpr std::uint32_t RUN = 7;
const std::string SCREENSHOT = "vorqid_status_page.png";

int portAfter(const std::string& out, const std::string& marker)
{
    const auto at = out.find(marker);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + marker.size());
}

// Headless Chromium on `url`, with a profile of its own under `profile` and nothing fetched but
// the page: `action` is what it does once the page's scripts have had `budget` of virtual time.
std::unique_ptr<ChildProcess> chromium(const std::string& program, const fs::path& profile, const std::string& url,
                                       const std::vector<std::string>& action)
{
    std::vector<std::string> argv{program, "--headless",
                                  // The tests may run as root, where Chromium's sandbox cannot start.
                                  "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--disable-extensions", "--user-data-dir=" + profile.string(),
                                  "--window-size=1100,1000",
                                  // Time enough for the first answers of status.json.
                                  "--virtual-time-budget=3000"};
    argv.insert(argv.end(), action.begin(), action.end());
    argv.push_back(url);
    return std::make_unique<ChildProcess>(argv);
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// The numbers of every `attribute="N"` in `dom`.
std::vector<std::uint64_t> attributes(const std::string& dom, const std::string& attribute)
{
    std::vector<std::uint64_t> values;
    const std::regex pattern(attribute + "=\"([0-9]+)\"");
    for (std::sregex_iterator match(dom.begin(), dom.end(), pattern), end; match != end; ++match) {
        values.push_back(std::stoull((*match)[1]));
    }
    return values;
}

TEST(VorqidStatusPage, ChromiumShowsTheRunningStreamsFigures)
{
    const std::string browser = programOnPath("chromium");
    if (browser.empty()) {
        GTEST_SKIP() << "chromium is not installed (Debian's package chromium): the page is not tried in a browser";
    }
    VorqidDaemon daemon("status_page", {"--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(daemon.started()) << daemon.process().transcript();
    ASSERT_TRUE(daemon.process().waitForOutput("vorqid status page on http://127.0.0.1:", 10s));
    const int web = portAfter(daemon.process().out(), "vorqid status page on http://127.0.0.1:");
    ASSERT_GT(web, 0);

    const int port = closedUdpPort();
    rpc::PipelineConfig pipeline;
    toFiles(udpStream(pipeline, port), "page")->set_max_file_size(MAX_FILE_SIZE);
    rpc::Empty empty;
    ASSERT_TRUE(daemon.stub().ConfigPipeline(daemon.context().get(), pipeline, &empty).ok());
    rpc::RunProperties properties;
    properties.set_run_no(RUN);
    rpc::RunProperties started;
    ASSERT_TRUE(daemon.stub().Start(daemon.context().get(), properties, &started).ok());
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(BYTES), "-r", "100"}), 0);
    // The page's figures are the supervisor's, handed over once a second: wait until they hold
    // every byte, and the plot has a few samples.
    const std::string handled =
        "vorqid_consumer_handled_bytes_total{consumer=\"0\",stream=\"0\"} " + std::to_string(BYTES);
    std::string figures;
    for (const auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        const auto metrics = scrapeMetrics(web);
        const auto json = httpGet(web, "/status.json");
        figures = json ? json->body : "";
        if (metrics && metrics->find(handled + "\n") != std::string::npos && occurrences(figures, "\"time\":") >= 3) {
            break;
        }
    }
    ASSERT_NE(figures.find("\"handled\":" + std::to_string(BYTES)), std::string::npos) << figures;

    const std::string url = "http://127.0.0.1:" + std::to_string(web) + "/";
    auto dump = chromium(browser, daemon.base() / "chromium", url, {"--dump-dom"});
    ASSERT_EQ(dump->waitForExit(60s), 0) << dump->transcript();
    const std::string& dom = dump->out();
    EXPECT_NE(dom.find("data-state=\"running\""), std::string::npos) << dom;
    EXPECT_EQ(attributes(dom, "data-run"), std::vector<std::uint64_t>{RUN}) << dom;
    EXPECT_EQ(attributes(dom, "data-received"), std::vector<std::uint64_t>{BYTES}) << dom;
    EXPECT_EQ(attributes(dom, "data-handled"), std::vector<std::uint64_t>{BYTES}) << dom;
    EXPECT_EQ(attributes(dom, "data-lost"), std::vector<std::uint64_t>{0}) << dom;
    EXPECT_NE(dom.find("data-kind=\"FileWriter\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << "the stream's source\n" << dom;
    // The files the consumer made so far, by their names alone.
    const std::vector<std::uint64_t> files = attributes(dom, "data-files");
    ASSERT_EQ(files.size(), 1u) << dom;
    EXPECT_GE(files[0], 2u) << dom;
    EXPECT_NE(dom.find("page_"), std::string::npos) << dom;
    EXPECT_EQ(dom.find(daemon.root().string()), std::string::npos) << "no path of the data root\n" << dom;
    // One line for the stream's intake and one for its consumer, each through the samples so far.
    const std::vector<std::uint64_t> points = attributes(dom, "data-points");
    ASSERT_EQ(points.size(), 2u) << dom;
    for (const std::uint64_t p : points) {
        EXPECT_GE(p, 2u) << dom;
    }
    EXPECT_GE(attributes(dom, "data-updates").at(0), 1u) << "the page read its figures\n" << dom;

    fs::remove(SCREENSHOT);
    auto shot =
        chromium(browser, daemon.base() / "chromium", url, {"--screenshot=" + fs::absolute(SCREENSHOT).string()});
    ASSERT_EQ(shot->waitForExit(60s), 0) << shot->transcript();
    std::ifstream png(SCREENSHOT, std::ios::binary);
    std::string magic(8, '\0');
    png.read(magic.data(), static_cast<std::streamsize>(magic.size()));
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << "a PNG at " << fs::absolute(SCREENSHOT);
    EXPECT_GT(fs::file_size(SCREENSHOT), 10000u) << "more than a blank page";

    rpc::DaqStatus final;
    EXPECT_TRUE(daemon.stub().Stop(daemon.context().get(), rpc::Empty(), &final).ok());
}

// A pusher beside the recording that no worker reads, sent more than its ring holds: it catches
// up by default, so it reads back from the recording, and its row says so with how far behind it
// is, in seconds, in the column of its lag.
TEST(VorqidStatusPage, ChromiumShowsAFeedReadingBackFromTheRecording)
{
    const std::string browser = programOnPath("chromium");
    if (browser.empty()) {
        GTEST_SKIP() << "chromium is not installed (Debian's package chromium): the page is not tried in a browser";
    }
    VorqidDaemon daemon("status_page_catch_up", {"--metrics", "127.0.0.1:0", "--drain-time", "1"});
    ASSERT_TRUE(daemon.started()) << daemon.process().transcript();
    ASSERT_TRUE(daemon.process().waitForOutput("vorqid status page on http://127.0.0.1:", 10s));
    const int web = portAfter(daemon.process().out(), "vorqid status page on http://127.0.0.1:");
    ASSERT_GT(web, 0);

    const int port = closedUdpPort();
    const fs::path pipeline = daemon.base() / "feed.json";
    std::ofstream(pipeline) << R"({"streams": [{"receiver": {"xgbeAddress": {"host": "127.0.0.1", "port": )" << port
                            << R"(}, "bufferSize": 4}, "consumers": [)"
                            << R"({"fileDestination": {"basename": "feed", "noDate": true}},)"
                            << R"({"zmqPush": {"endpoint": "tcp://127.0.0.1:*", "chunkSize": 65536}}]}]})";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"config", pipeline.string()}, std::vector<std::string>{"start", "8", "0"}}) {
        const CtlRun run = daemon.runCtl(args, 20s);
        ASSERT_EQ(run.exit, 0) << run.transcript;
    }
    constexpr std::uint64_t SENT = 8 * MB;
    ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(SENT), "-r", "100"}), 0);
    // The page's figures are the supervisor's: wait until they show the pusher reading back.
    std::string figures;
    for (const auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        const auto json = httpGet(web, "/status.json");
        figures = json ? json->body : "";
        if (figures.find("\"from_recording\":true") != std::string::npos &&
            figures.find("\"received\":" + std::to_string(SENT)) != std::string::npos) {
            break;
        }
    }
    ASSERT_NE(figures.find("\"from_recording\":true"), std::string::npos) << figures;

    const std::string url = "http://127.0.0.1:" + std::to_string(web) + "/";
    auto dump = chromium(browser, daemon.base() / "chromium", url, {"--dump-dom"});
    ASSERT_EQ(dump->waitForExit(60s), 0) << dump->transcript();
    const std::string& dom = dump->out();
    EXPECT_EQ(occurrences(dom, "data-from-recording=\"true\""), 1u) << dom;
    EXPECT_EQ(occurrences(dom, "data-behind-seconds=\""), 1u) << "only the feed that catches up says it\n" << dom;
    EXPECT_NE(dom.find(" s, from the recording"), std::string::npos) << dom;
    EXPECT_NE(dom.find(">catch_up<"), std::string::npos) << "its policy, the default beside a recording\n" << dom;
}

}  // namespace
}  // namespace varek::test
