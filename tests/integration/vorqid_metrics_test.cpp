// vorqid's metrics for Prometheus, read as a Prometheus server reads them: vorqid on loopback with
// --metrics, a known UDP stream recorded to files, /metrics scraped over HTTP. The counters must
// equal the bytes that were sent, go on across runs, and pass Prometheus' own check of the format;
// the shipped dashboard must ask for nothing else.

#include "daq.grpc.pb.h"
#include "tests/MetricsScrape.h"
#include "tests/integration/ChildProcess.h"
#include "tests/integration/LoopbackSocket.h"
#include "tests/integration/PipelineBuild.h"
#include "tests/integration/ProgramPath.h"
#include "tests/integration/StreamTools.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <grpcpp/create_channel.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varek::test {
namespace {

namespace fs = std::filesystem;
namespace rpc = varek::rpc;
using namespace std::chrono_literals;
using Samples = std::map<std::string, double>;

// Not a multiple of any datagram or file size, so that a count rounded anywhere shows.
constexpr std::uint64_t FIRST_RUN_BYTES = 2345679;
constexpr std::uint64_t SECOND_RUN_BYTES = 654321;
constexpr std::uint64_t MAX_FILE_SIZE = 1000000;

const std::string STREAM = "{stream=\"0\"}";
const std::string CONSUMER = "{consumer=\"0\",stream=\"0\"}";

std::unique_ptr<grpc::ClientContext> context()
{
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + 20s);
    return context;
}

// The port after `marker` in vorqid's output, 0 when it is not there.
int portAfter(const std::string& out, const std::string& marker)
{
    const auto at = out.find(marker);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + marker.size());
}

// vorqid with its metrics on a free loopback port, a data root of its own, and a client.
class Daemon {
public:
    Daemon()
        : m_base(fs::temp_directory_path() /
                 ("vorqid_metrics_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "_" + std::to_string(::getpid())))
    {
        fs::remove_all(m_base);
        fs::create_directories(m_base);
        m_process = std::make_unique<ChildProcess>(
            std::vector<std::string>{binary("vorqid"), "--listen", "127.0.0.1:0", "--insecure", "--data-root",
                                     m_base.string(), "--metrics", "127.0.0.1:0"});
        if (!m_process->waitForOutput("vorqid listening on 127.0.0.1:", 20s)) {
            ADD_FAILURE() << "vorqid did not start:\n" << m_process->transcript();
            return;
        }
        m_metricsPort = portAfter(m_process->out(), "vorqid metrics on http://127.0.0.1:");
        const int port = portAfter(m_process->out(), "vorqid listening on 127.0.0.1:");
        m_stub = rpc::Daq::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    }
    ~Daemon()
    {
        m_process.reset();
        fs::remove_all(m_base);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool started() const { return m_stub != nullptr && m_metricsPort > 0; }
    rpc::Daq::Stub& stub() { return *m_stub; }
    const fs::path& base() const { return m_base; }
    ChildProcess& process() { return *m_process; }

    std::string scrape()
    {
        const auto text = scrapeMetrics(m_metricsPort);
        EXPECT_TRUE(text.has_value()) << "no answer from http://127.0.0.1:" << m_metricsPort << "/metrics";
        return text.value_or("");
    }
    // Scrapes until `series` shows `value`; the last scrape's samples in any case.
    Samples scrapeUntil(const std::string& series, double value)
    {
        Samples samples;
        for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            samples = metricSamples(scrape());
            if (samples.count(series) != 0 && samples.at(series) == value) {
                break;
            }
        }
        return samples;
    }

    // One UDP stream recorded to files, as run `run`, fed `bytes` of the counter stream.
    void record(std::uint32_t run, std::uint64_t bytes)
    {
        const int port = closedUdpPort();
        rpc::PipelineConfig pipeline;
        rpc::FileDestination* file = toFiles(udpStream(pipeline, port), "metrics");
        file->set_max_file_size(MAX_FILE_SIZE);
        rpc::Empty empty;
        ASSERT_TRUE(m_stub->ConfigPipeline(context().get(), pipeline, &empty).ok());
        rpc::RunProperties properties;
        properties.set_run_no(run);
        rpc::RunProperties answer;
        ASSERT_TRUE(m_stub->Start(context().get(), properties, &answer).ok());
        ASSERT_EQ(StreamTools::send(port, {"-b", std::to_string(bytes), "-r", "100"}), 0);
    }
    rpc::DaqStatus stop()
    {
        rpc::DaqStatus final;
        const grpc::Status status = m_stub->Stop(context().get(), rpc::Empty(), &final);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return final;
    }

private:
    fs::path m_base;
    std::unique_ptr<ChildProcess> m_process;
    std::unique_ptr<rpc::Daq::Stub> m_stub;
    int m_metricsPort = 0;
};

void expectSamples(const Samples& samples, const std::map<std::string, double>& expected)
{
    for (const auto& [series, value] : expected) {
        const auto found = samples.find(series);
        ASSERT_NE(found, samples.end()) << "no series " << series;
        EXPECT_EQ(found->second, value) << series;
    }
}

std::map<std::string, double> lossFree(double files)
{
    return {
        {"vorqid_stream_kernel_drops_total" + STREAM, 0},
        {"vorqid_stream_cut_datagrams_total" + STREAM, 0},
        {"vorqid_stream_cut_bytes_total" + STREAM, 0},
        {"vorqid_stream_empty_datagrams_total" + STREAM, 0},
        {"vorqid_stream_full_refused_datagrams_total" + STREAM, 0},
        {"vorqid_stream_ring_full_total" + STREAM, 0},
        {"vorqid_consumer_flushed_bytes_total" + CONSUMER, 0},
        {"vorqid_consumer_dropped_bytes_total" + CONSUMER, 0},
        {"vorqid_consumer_undelivered_bytes_total" + CONSUMER, 0},
        {"vorqid_consumer_write_errors_total" + CONSUMER, 0},
        {"vorqid_consumer_files_total" + CONSUMER, files},
    };
}

TEST(VorqidMetrics, CountAKnownStreamExactlyAndGoOnAcrossRuns)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    const auto idle = metricSamples(daemon.scrape());
    expectSamples(idle, {{"vorqid_running", 0}});
    EXPECT_EQ(idle.count("vorqid_run_number"), 0u) << "no run has been started";

    daemon.record(5, FIRST_RUN_BYTES);
    // While the run goes on, the supervisor hands the figures over once a second.
    const Samples live = daemon.scrapeUntil("vorqid_consumer_handled_bytes_total" + CONSUMER, FIRST_RUN_BYTES);
    expectSamples(live, {{"vorqid_running", 1},
                         {"vorqid_run_number", 5},
                         {"vorqid_stream_received_bytes_total" + STREAM, FIRST_RUN_BYTES},
                         {"vorqid_consumer_handled_bytes_total" + CONSUMER, FIRST_RUN_BYTES},
                         {"vorqid_stream_ring_size_bytes" + STREAM, 16 * 1048576}});
    const rpc::DaqStatus final = daemon.stop();
    ASSERT_EQ(final.stream_stats_size(), 1);
    ASSERT_EQ(final.stream_stats(0).received(), FIRST_RUN_BYTES) << daemon.process().transcript();

    // Stop answers once the run's final figures are counted: no wait is needed for them.
    Samples ended = metricSamples(daemon.scrape());
    expectSamples(ended,
                  {{"vorqid_running", 0},
                   {"vorqid_runs_total", 1},
                   {"vorqid_stream_received_bytes_total" + STREAM, FIRST_RUN_BYTES},
                   {"vorqid_consumer_handled_bytes_total" + CONSUMER, FIRST_RUN_BYTES},
                   {"vorqid_consumer_durable_bytes_total" + CONSUMER, FIRST_RUN_BYTES},
                   {"vorqid_stream_ring_used_bytes" + STREAM, 0},
                   {"vorqid_consumer_info{consumer=\"0\",kind=\"FileWriter\",policy=\"hold\",stream=\"0\"}", 1}});
    expectSamples(ended, lossFree(3));

    daemon.record(6, SECOND_RUN_BYTES);
    daemon.stop();
    const std::uint64_t both = FIRST_RUN_BYTES + SECOND_RUN_BYTES;
    Samples later = metricSamples(daemon.scrape());
    expectSamples(later, {{"vorqid_run_number", 6},
                          {"vorqid_runs_total", 2},
                          {"vorqid_stream_received_bytes_total" + STREAM, both},
                          {"vorqid_consumer_handled_bytes_total" + CONSUMER, both},
                          {"vorqid_consumer_durable_bytes_total" + CONSUMER, both}});
    expectSamples(later, lossFree(3 + 1));
}

// Prometheus' own tool checks the exposition: syntax, types, help texts and its naming rules.
TEST(VorqidMetrics, PromtoolAcceptsTheExposition)
{
    const std::string promtool = programOnPath("promtool");
    if (promtool.empty()) {
        GTEST_SKIP() << "promtool is not installed (Debian's package prometheus has it)";
    }
    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    // A run first, so that every family has its series.
    daemon.record(1, SECOND_RUN_BYTES);
    daemon.stop();
    const fs::path scraped = daemon.base() / "metrics.txt";
    std::ofstream(scraped) << daemon.scrape();
    ChildProcess check({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, scraped.string()});
    const std::optional<int> status = check.waitForExit(30s);
    // 0: no format error (1) and no breach of the naming rules (3).
    EXPECT_EQ(status, 0) << check.transcript();
}

// Every query string of the dashboard (a panel's "expr", a variable's "definition") under `key`.
void collect(const google::protobuf::Value& value, const std::string& key, std::vector<std::string>& out)
{
    if (value.has_struct_value()) {
        for (const auto& [name, field] : value.struct_value().fields()) {
            if (name == key && field.has_string_value()) {
                out.push_back(field.string_value());
            }
            collect(field, key, out);
        }
    } else if (value.has_list_value()) {
        for (const google::protobuf::Value& item : value.list_value().values()) {
            collect(item, key, out);
        }
    }
}

// The dashboard's query as Prometheus would get it from Grafana: its variables given values.
std::string asPrometheusGetsIt(std::string query)
{
    for (const auto& [variable, value] :
         {std::pair<std::string, std::string>{"$__rate_interval", "1m"}, {"$instance", ".*"}}) {
        for (auto at = query.find(variable); at != std::string::npos; at = query.find(variable, at + value.size())) {
            query.replace(at, variable.size(), value);
        }
    }
    return query;
}

// The shipped Grafana dashboard asks only for series that a real vorqid serves, after a run, so
// that no panel of it stays empty for a name that is not (or no longer) there; promtool, where it
// is installed, parses each of its queries.
TEST(VorqidMetrics, TheDashboardAsksOnlyForSeriesOfARealScrape)
{
    const char* source = std::getenv("VORQI_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "VORQI_SOURCE_DIR is not set";
    const fs::path file = fs::path(source) / "packaging" / "grafana" / "vorqid-dashboard.json";
    std::ifstream in(file);
    ASSERT_TRUE(in) << "no dashboard at " << file;
    std::stringstream text;
    text << in.rdbuf();
    google::protobuf::Value dashboard;
    const auto parsed = google::protobuf::util::JsonStringToMessage(text.str(), dashboard.mutable_struct_value());
    ASSERT_TRUE(parsed.ok()) << file << ": " << parsed.ToString();
    std::vector<std::string> queries;
    collect(dashboard, "expr", queries);
    ASSERT_FALSE(queries.empty()) << "the dashboard has no query";
    std::vector<std::string> variables;
    collect(dashboard, "definition", variables);

    Daemon daemon;
    ASSERT_TRUE(daemon.started());
    daemon.record(1, SECOND_RUN_BYTES);
    daemon.stop();
    std::set<std::string> served;
    std::istringstream lines(daemon.scrape());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# TYPE ", 0) == 0) {
            served.insert(line.substr(7, line.find(' ', 7) - 7));
        }
    }
    const std::regex metric(R"(\b((vorqid|process)_[a-z0-9_]+)\b)");
    std::set<std::string> asked;
    for (const std::vector<std::string>* strings : {&queries, &variables}) {
        for (const std::string& query : *strings) {
            std::size_t names = 0;
            for (std::sregex_iterator match(query.begin(), query.end(), metric), end; match != end; ++match, ++names) {
                asked.insert((*match)[1]);
                EXPECT_EQ(served.count((*match)[1]), 1u) << (*match)[1] << " of " << query << " is not served";
            }
            EXPECT_GT(names, 0u) << "a query for no series of vorqid's: " << query;
        }
    }
    for (const char* wanted : {"vorqid_data_root_free_bytes", "vorqid_consumer_dropped_bytes_total",
                               "vorqid_consumer_undelivered_bytes_total", "vorqid_stream_info",
                               "vorqid_run_start_time_seconds", "process_cpu_seconds_total"}) {
        EXPECT_EQ(asked.count(wanted), 1u) << "the dashboard shows no " << wanted;
    }

    const std::string promtool = programOnPath("promtool");
    if (promtool.empty()) {
        GTEST_SKIP() << "promtool is not installed (Debian's package prometheus has it): the queries are not parsed";
    }
    // Each query as a recording rule: promtool parses and checks every one.
    const fs::path rules = daemon.base() / "dashboard-rules.yml";
    {
        std::ofstream out(rules);
        out << "groups:\n  - name: dashboard\n    rules:\n";
        for (std::size_t i = 0; i < queries.size(); ++i) {
            out << "      - record: dashboard:query" << i << "\n        expr: '" << asPrometheusGetsIt(queries[i])
                << "'\n";
        }
    }
    ChildProcess check({promtool, "check", "rules", rules.string()});
    EXPECT_EQ(check.waitForExit(30s), 0) << check.transcript();
}

// A wrong --metrics ends vorqid at once with the reason: a name for a host (no lookup is made), a
// missing port, or a port another program holds.
TEST(VorqidMetrics, ABadAddressIsRefusedWithTheReason)
{
    const fs::path root = fs::temp_directory_path() / ("vorqid_metrics_refused_" + std::to_string(::getpid()));
    // A TCP port that the test holds, as another exporter on the same port would.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
    const struct {
        std::string address;
        int status;
        std::string says;
    } cases[] = {
        {"localhost:9780", 2, "--metrics: the host \"localhost\" is not a numeric address"},
        {"127.0.0.1", 2, "--metrics: \"127.0.0.1\" is not HOST:PORT"},
        {"127.0.0.1:" + std::to_string(ntohs(address.sin_port)), 1, "--metrics: cannot serve on 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        ChildProcess vorqid({binary("vorqid"), "--listen", "127.0.0.1:0", "--insecure", "--data-root", root.string(),
                             "--metrics", c.address});
        EXPECT_EQ(vorqid.waitForExit(20s), c.status) << c.address << "\n" << vorqid.transcript();
        EXPECT_NE(vorqid.err().find("### vorqid: " + c.says), std::string::npos) << vorqid.transcript();
    }
    ::close(held);
    fs::remove_all(root);
}

}  // namespace
}  // namespace varek::test
