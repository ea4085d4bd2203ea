/*
 * Publishes the figures of recording runs to Prometheus and serves a status page, through an
 * embedded CivetWeb server. A run goes through beginRun(), then update() for its snapshots, then
 * endRun(); the number beginRun() returns ties the later calls to their run. These three take
 * m_lock and turn a run's own totals into counters that keep growing from run to run. The server's
 * threads come in through the handler: scrape() collects the registry without m_lock and adds
 * process and file system figures read at that moment, while the other paths are answered by the
 * status page.
 */
#include "service/MetricsExporter.h"

#include "service/Access.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace varek::service {

namespace {

// Three threads answer: a scraper, a status page and one more; no client can take more. Each
// connection serves one request, and a client that sends nothing is let go after the timeout.
constexpr const char* SERVER_THREADS = "3";
// CivetWeb takes its options as strings, hence the quoted numbers. This one is in milliseconds: 10
// seconds.
constexpr const char* REQUEST_TIMEOUT_MS = "10000";
constexpr const char* EXAMPLE = "such as 127.0.0.1:9780";
// Used both to register the handler and to recognise the request in handleGet(), so the two cannot
// drift apart.
constexpr const char* METRICS_PATH = "/metrics";

// Built when the program's static objects are initialised, so an exporter must not be constructed
// from another file's static initialiser, where this string may not exist yet.
const std::string VERSION = std::to_string(VORQI_VERSION_MAJOR) + "." + std::to_string(VORQI_VERSION_MINOR) + "." +
                            std::to_string(VORQI_VERSION_PATCH);

// The family belongs to the registry, and so do the series added to it. The pointers the exporter
// keeps to either are good only as long as m_registry lives and the series has not been removed.
prometheus::Family<prometheus::Counter>& counters(prometheus::Registry& registry, const std::string& name,
                                                  const std::string& help)
{
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Gauge>& gauges(prometheus::Registry& registry, const std::string& name,
                                              const std::string& help)
{
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

// Tells whether the host can be bound without a name lookup: a bare IPv4 address, or an IPv6
// address in brackets. "[::1]" has 5 characters, so substr(1, 3) hands "::1" to inet_pton;
// "localhost" and an unbracketed "::1" are refused. The size test comes first, so front() and
// back() are not reached on an empty string.
bool numericHost(const std::string& host)
{
    in_addr ipv4{};
    in6_addr ipv6{};
    if (::inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
        return true;
    }
    return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
           ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &ipv6) == 1;
}

// Seconds since the epoch with their fraction. This clock can be set back or forward, so a
// difference of two readings is not a reliable duration.
double wallClockNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Wraps one value without labels as a complete family, bypassing the registry, for figures that
// are read afresh at each scrape. Any type but Counter is stored as a gauge, so other metric types
// must not be passed.
prometheus::MetricFamily family(const std::string& name, const std::string& help, prometheus::MetricType type,
                                double value)
{
    prometheus::ClientMetric metric;
    if (type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    return {name, help, type, {metric}};
}

// The standard figures of a process, as Prometheus' own clients export them, read from /proc at
// the scrape; those that cannot be read are left out.
void addProcessFigures(std::vector<prometheus::MetricFamily>& out)
{
    const auto gauge = prometheus::MetricType::Gauge;
    std::ifstream statFile("/proc/self/stat");
    // Read whole, so that the search below finds the last ")" of the line: in "42 (a) b) S 1" the
    // fields start at "S". If the file cannot be read the string is empty, rfind() gives npos,
    // npos + 1 wraps to 0, and no fields come out.
    const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which may hold spaces and parentheses: the state first.
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // Positions counted from the state, which is field 3 in proc's own numbering, so each index is
    // that number less 3: utime is field 14, hence 11, and rss is field 24, hence 21.
    constexpr std::size_t UTIME = 11, STIME = 12, STARTTIME = 19, VSIZE = 20, RSS = 21;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // RSS is the highest index used, so this one test covers every field read below. It also keeps
    // a failed sysconf(), which gives -1, from being used as a divisor.
    if (field.size() > RSS && ticks > 0) {
        out.push_back(family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                             prometheus::MetricType::Counter,
                             (std::stod(field[UTIME]) + std::stod(field[STIME])) / ticks));
        out.push_back(
            family("process_virtual_memory_bytes", "Virtual memory size in bytes.", gauge, std::stod(field[VSIZE])));
        // The kernel gives the resident size in pages, unlike the virtual size, which is already
        // in bytes.
        out.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.", gauge,
                             std::stod(field[RSS]) * static_cast<double>(::sysconf(_SC_PAGESIZE))));
        // The process's start is recorded in ticks since boot, so the boot time is needed to place
        // it on the calendar. With btime 1700000000, 100 ticks a second and a start at tick 5000,
        // the result is 1700000050.
        std::ifstream system("/proc/stat");
        for (std::string key; system >> key;) {
            if (key == "btime") {
                double boot = 0;
                system >> boot;
                out.push_back(family("process_start_time_seconds",
                                     "Start time of the process since unix epoch in seconds.", gauge,
                                     boot + std::stod(field[STARTTIME]) / ticks));
                break;
            }
            // Skips the rest of the line, so that the next word read is again the key at the start
            // of a line.
            system.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
    }
    std::error_code error;
    double open = 0;
    // The error_code forms keep an unreadable folder from throwing into the scrape. A failure at
    // opening or at any step ends the loop with `error` set, and the count is then left out rather
    // than given too low.
    for (std::filesystem::directory_iterator fd("/proc/self/fd", error), end; !error && fd != end;
         fd.increment(error)) {
        ++open;
    }
    if (!error) {
        // Less the descriptor that reads the folder.
        out.push_back(family("process_open_fds", "Number of open file descriptors.", gauge, open - 1));
    }
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        out.push_back(family("process_max_fds", "Maximum number of open file descriptors.", gauge,
                             static_cast<double>(limit.rlim_cur)));
    }
}

// Adds nothing when there is no data root or it cannot be queried, so the two series are then
// absent instead of showing 0, which would look like a full disk.
void addDataRootFigures(const std::filesystem::path& root, std::vector<prometheus::MetricFamily>& out)
{
    struct statvfs figures {};
    if (root.empty() || ::statvfs(root.c_str(), &figures) != 0) {
        return;
    }
    const auto gauge = prometheus::MetricType::Gauge;
    // statvfs counts blocks in units of f_frsize, not of f_bsize, so this is the factor for both
    // figures.
    const double block = static_cast<double>(figures.f_frsize);
    // f_bavail leaves out the blocks reserved for privileged users, which f_bfree would include.
    // Free and used space therefore need not add up to the size below.
    out.push_back(family("vorqid_data_root_free_bytes",
                         "Bytes free for vorqid on the file system of its data root, where runs record.", gauge,
                         static_cast<double>(figures.f_bavail) * block));
    out.push_back(family("vorqid_data_root_size_bytes", "The size of the file system of vorqid's data root.", gauge,
                         static_cast<double>(figures.f_blocks) * block));
}

// Sends a whole response at once. The length is announced beforehand, and "Connection: close"
// tells the client that no second request will be served on this connection.
void reply(mg_connection* connection, const char* status, const std::string& type, const std::string& body)
{
    // The page and its figures are the daemon's own: nothing from elsewhere may load into it, nor
    // it into another site's frame.
    mg_printf(connection,
              "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'self'; frame-ancestors "
              "'none'\r\nConnection: close\r\n\r\n",
              status, type.c_str(), body.size());
    // Written by length and not through mg_printf, so a body may hold "%" or zero bytes.
    mg_write(connection, body.data(), body.size());
}

// Answers GET on the served paths, on the server's threads.
class HttpHandler final : public CivetHandler {
public:
    explicit HttpHandler(const MetricsExporter& exporter, const StatusPage& page)
        : m_exporter(exporter)
        , m_page(page)
    {
    }
    // Runs on several server threads at once, so it keeps no state of its own. Returning true
    // tells CivetWeb that the request has been answered, which is also the case for the 404.
    bool handleGet(CivetServer*, mg_connection* connection) override
    {
        const mg_request_info* request = mg_get_request_info(connection);
        // The comparison uses local_uri, the path without its query string. A missing request or
        // path becomes an empty view, which is not the metrics path and so goes on to the page's
        // lookup.
        const std::string_view path = request != nullptr && request->local_uri != nullptr ? request->local_uri : "";
        if (path == METRICS_PATH) {
            reply(connection, "200 OK", "text/plain; version=0.0.4; charset=utf-8", m_exporter.scrape());
        } else if (const std::optional<StatusPage::Reply> page = m_page.get(path)) {
            reply(connection, "200 OK", page->contentType, page->body);
        } else {
            reply(connection, "404 Not Found", "text/plain; charset=utf-8", "not found\n");
        }
        return true;
    }

private:
    // Both references lead into the exporter that creates this handler, so the handler must not be
    // called once that exporter's members are being destroyed.
    const MetricsExporter& m_exporter;
    const StatusPage& m_page;
};

}  // namespace

// Takes the run's total so far, not an increment, and adds only what is new since the last call.
// With `run` at 100, a value of 250 adds 150 and moves the mark to 250; a repeated 250 or a
// smaller value adds nothing, which also keeps the unsigned subtraction from wrapping.
void MetricsExporter::RunCounter::advance(std::uint64_t value)
{
    if (value > run) {
        counter->Increment(static_cast<double>(value - run));
        run = value;
    }
}

// Accepts an address only if it parses, is not a Unix socket and names its host by number. The
// constructor applies the same check, so a caller can use it first to get a message instead of an
// exception.
varek::Status MetricsExporter::checkAddress(const std::string& address)
{
    const std::string form = "HOST:PORT with a numeric IPv4 or [IPv6] host, " + std::string(EXAMPLE);
    const varek::StatusOr<Address> parsed = parseAddress(address);
    if (!parsed.ok() || parsed->isUnix) {
        // What the user typed is cut to 60 characters, so that a very long argument cannot swamp
        // the message.
        return varek::invalidArgument("\"" + address.substr(0, 60) + "\" is not " + form);
    }
    if (!numericHost(parsed->host)) {
        return varek::invalidArgument("the host \"" + parsed->host.substr(0, 60) + "\" is not a numeric address (" +
                                      form + ")");
    }
    return {};
}

// Throws std::runtime_error for an unusable address before anything listens. The families come
// first and the server last, because its threads may call scrape() as soon as a path is
// registered.
MetricsExporter::MetricsExporter(const std::string& address, std::filesystem::path dataRoot)
    : m_registry(std::make_shared<prometheus::Registry>())
    , m_dataRoot(std::move(dataRoot))
{
    if (const varek::Status checked = checkAddress(address); !checked.ok()) {
        throw std::runtime_error(checked.message());
    }
    prometheus::Registry& r = *m_registry;
    // The families with stream or consumer labels are created here without any series; stream()
    // and consumer() add those when a snapshot first mentions the index.
    m_receivedBytes = &counters(r, "vorqid_stream_received_bytes_total", "Bytes the stream took into its ring.");
    m_kernelDrops = &counters(r, "vorqid_stream_kernel_drops_total",
                              "Pieces the kernel dropped before a UDP stream read them: a datagram, or a whole "
                              "coalesced train of them.");
    m_cutDatagrams = &counters(r, "vorqid_stream_cut_datagrams_total",
                               "Datagrams of a UDP stream that arrived cut off, larger than the read could take.");
    m_cutBytes = &counters(r, "vorqid_stream_cut_bytes_total", "Bytes lost from the datagrams that arrived cut off.");
    m_emptyDatagrams =
        &counters(r, "vorqid_stream_empty_datagrams_total", "Zero-length datagrams of a UDP stream, skipped.");
    m_refusedDatagrams = &counters(r, "vorqid_stream_full_refused_datagrams_total",
                                   "Datagrams of a UDP stream read after a full ring stopped it taking data.");
    m_wraps = &counters(r, "vorqid_stream_ring_wraps_total", "Times the stream's writing reached its ring's end.");
    m_ringFull = &counters(r, "vorqid_stream_ring_full_total",
                           "Runs in which the stream's ring filled, so that it took no more data from then on.");
    m_ringUsed = &gauges(r, "vorqid_stream_ring_used_bytes",
                         "Bytes of the ring that the stream's slowest consumer has still to read.");
    m_ringSize = &gauges(r, "vorqid_stream_ring_size_bytes", "The size of the stream's ring.");
    m_handledBytes = &counters(r, "vorqid_consumer_handled_bytes_total",
                               "Bytes the consumer delivered: recorded to its files or sent on.");
    m_flushedBytes = &counters(r, "vorqid_consumer_flushed_bytes_total",
                               "Bytes the consumer drained without delivering them, after its delivery failed.");
    m_droppedBytes = &counters(r, "vorqid_consumer_dropped_bytes_total",
                               "Bytes the consumer let go undelivered: a preview's it could not hand on at once, or "
                               "what its destination failed to take for good after it was released.");
    m_undeliveredBytes = &counters(r, "vorqid_consumer_undelivered_bytes_total",
                                   "Bytes the ring still held for the consumer when it ended: its drain time ran out.");
    m_durableBytes = &counters(r, "vorqid_consumer_durable_bytes_total",
                               "Bytes a recording consumer has written and synced to disk.");
    m_files = &counters(r, "vorqid_consumer_files_total", "Data files a recording consumer made.");
    m_writeErrors = &counters(r, "vorqid_consumer_write_errors_total",
                              "Runs in which the consumer's delivery failed; it then drains the ring without "
                              "delivering (see flushed bytes).");
    m_fromRecordingBytes = &counters(r, "vorqid_consumer_from_recording_bytes_total",
                                     "Bytes a catching-up consumer delivered that it read back from the stream's "
                                     "recording, after it had let go of the ring.");
    m_readsRecording = &gauges(r, "vorqid_consumer_reads_recording",
                               "1 while the consumer reads back from the stream's recording (it is catching up), 0 "
                               "while it reads from the ring or has ended.");
    m_behindBytes = &gauges(r, "vorqid_consumer_behind_bytes",
                            "Bytes the stream received that the consumer has not yet delivered or let go of.");
    m_behindSeconds = &gauges(r, "vorqid_consumer_behind_seconds",
                              "How long ago the first byte arrived that the consumer has not yet delivered or let go "
                              "of; 0 when it is not behind.");
    m_catchUpLimitBytes =
        &gauges(r, "vorqid_consumer_catch_up_limit_bytes",
                "How many bytes behind the stream a catching-up consumer may fall before it gives up; "
                "0 for no such limit.");
    m_catchUpLimitSeconds =
        &gauges(r, "vorqid_consumer_catch_up_limit_seconds",
                "How many seconds behind the stream a catching-up consumer may fall before it gives "
                "up; 0 for no such limit.");
    m_consumerInfo =
        &gauges(r, "vorqid_consumer_info", "The kind and lag policy of each consumer of the current or last run.");
    m_runNumberFamily = &gauges(r, "vorqid_run_number", "The number of the current or last run.");
    m_streamInfo = &gauges(r, "vorqid_stream_info",
                           "Where each stream of the current or last run takes its data from, in its source label: "
                           "host:port of a UDP stream, pci CHANNEL of a card's.");
    // Added without labels at once, so this series, m_running and m_runs show 0 before the first
    // run. The run number is left without a series until beginRun() has one to show.
    m_runStart = &gauges(r, "vorqid_run_start_time_seconds",
                         "When the current or last run started, in seconds since the epoch; 0 before the first.")
                      .Add({});
    m_running = &gauges(r, "vorqid_running", "1 while a run goes on, draining included; else 0.").Add({});
    m_runs = &counters(r, "vorqid_runs_total", "Runs started.").Add({});
    // The usual form of an info metric: the value is a constant 1 and the information is in the
    // label.
    gauges(r, "vorqid_build_info", "The build of vorqid, in its labels.").Add({{"version", VERSION}}).Set(1);

    // Made before the server, which is given a plain reference to it by each addHandler() call.
    m_handler = std::make_unique<HttpHandler>(*this, m_page);
    // The options are a flat list of names and values in turn. The constructor starts the server
    // and throws if it cannot, for instance because the port is taken.
    m_server = std::make_unique<CivetServer>(std::vector<std::string>{
        "listening_ports", address, "num_threads", SERVER_THREADS, "request_timeout_ms", REQUEST_TIMEOUT_MS});
    // Only these paths reach the handler, and it serves each one from memory.
    m_server->addHandler(METRICS_PATH, *m_handler);
    m_server->addHandler("/", *m_handler);
    m_server->addHandler(std::string(StatusPage::JSON_PATH), *m_handler);
    // Each asset needs its own registration: an asset added to the page is reached under its name
    // through this loop.
    for (const StatusPage::Asset& asset : StatusPage::assets()) {
        m_server->addHandler("/" + std::string(asset.name), *m_handler);
    }
    // Asked of the server rather than taken from the address; 0 if it reports no port.
    const std::vector<int> ports = m_server->getListeningPorts();
    m_port = ports.empty() ? 0 : ports.front();
}

// Defined here, where the types behind m_handler and m_server are complete, as deleting them
// requires.
MetricsExporter::~MetricsExporter() = default;

// Collects the registry's figures first and then appends those read on the spot. As m_lock is not
// taken, a scrape during apply() can show some figures of the new snapshot beside others of the
// previous one.
std::string MetricsExporter::scrape() const
{
    std::vector<prometheus::MetricFamily> families = m_registry->Collect();
    addDataRootFigures(m_dataRoot, families);
    addProcessFigures(families);
    return prometheus::TextSerializer().Serialize(families);
}

// Returns the series of a stream, first creating those up to its index: with one stream known,
// index 2 adds "1" and "2". The caller holds m_lock. Series are kept for later runs, so that a
// stream's counters continue under the same label.
MetricsExporter::StreamSeries& MetricsExporter::stream(std::size_t index)
{
    while (m_streams.size() <= index) {
        const prometheus::Labels labels{{"stream", std::to_string(m_streams.size())}};
        StreamSeries series;
        series.received.counter = &m_receivedBytes->Add(labels);
        series.kernelDrops.counter = &m_kernelDrops->Add(labels);
        series.cutDatagrams.counter = &m_cutDatagrams->Add(labels);
        series.cutBytes.counter = &m_cutBytes->Add(labels);
        series.empty.counter = &m_emptyDatagrams->Add(labels);
        series.refused.counter = &m_refusedDatagrams->Add(labels);
        series.wraps.counter = &m_wraps->Add(labels);
        series.full.counter = &m_ringFull->Add(labels);
        series.ringUsed = &m_ringUsed->Add(labels);
        series.ringSize = &m_ringSize->Add(labels);
        m_streams.push_back(series);
        // Keeps m_consumers as long as m_streams, which consumer() relies on when it indexes by
        // stream.
        m_consumers.emplace_back();
    }
    return m_streams[index];
}

// Works as stream() does, one level down, with both indexes as labels. The caller holds m_lock.
MetricsExporter::ConsumerSeries& MetricsExporter::consumer(std::size_t streamIndex, std::size_t index)
{
    // Called for its side effect: it makes sure that m_consumers has an entry for this stream.
    stream(streamIndex);
    std::vector<ConsumerSeries>& consumers = m_consumers[streamIndex];
    while (consumers.size() <= index) {
        const prometheus::Labels labels{{"stream", std::to_string(streamIndex)},
                                        {"consumer", std::to_string(consumers.size())}};
        ConsumerSeries series;
        series.handled.counter = &m_handledBytes->Add(labels);
        series.flushed.counter = &m_flushedBytes->Add(labels);
        series.dropped.counter = &m_droppedBytes->Add(labels);
        series.undelivered.counter = &m_undeliveredBytes->Add(labels);
        series.durable.counter = &m_durableBytes->Add(labels);
        series.files.counter = &m_files->Add(labels);
        series.writeErrors.counter = &m_writeErrors->Add(labels);
        series.fromRecording.counter = &m_fromRecordingBytes->Add(labels);
        series.readsRecording = &m_readsRecording->Add(labels);
        series.behindBytes = &m_behindBytes->Add(labels);
        series.behindSeconds = &m_behindSeconds->Add(labels);
        series.limitBytes = &m_catchUpLimitBytes->Add(labels);
        series.limitSeconds = &m_catchUpLimitSeconds->Add(labels);
        consumers.push_back(series);
    }
    return consumers[index];
}

// Publishes a consumer's kind and policy the first time the run's snapshots show it. Later calls
// for the same pair change nothing until beginRun() empties m_kinds.
void MetricsExporter::describe(std::size_t streamIndex, std::size_t index, const std::string& kind,
                               varek::LagPolicy policy)
{
    // Looking up an unknown pair inserts a null pointer, which is what the test below recognises
    // as new.
    auto& gauge = m_kinds[{streamIndex, index}];
    if (gauge == nullptr) {
        gauge = &m_consumerInfo->Add({{"stream", std::to_string(streamIndex)},
                                      {"consumer", std::to_string(index)},
                                      {"kind", kind},
                                      {"policy", varek::lagPolicyName(policy)}});
        gauge->Set(1);
    }
}

// Visits every RunCounter of all streams and consumers. A counter added to either series struct
// must be added to these lists too, or beginRun() would not reset its mark: left at 500, it would
// swallow the first 500 of the next run.
template <typename F> void MetricsExporter::forEachCounter(F f)
{
    for (StreamSeries& s : m_streams) {
        for (RunCounter* c :
             {&s.received, &s.kernelDrops, &s.cutDatagrams, &s.cutBytes, &s.empty, &s.refused, &s.wraps, &s.full}) {
            f(*c);
        }
    }
    for (std::vector<ConsumerSeries>& consumers : m_consumers) {
        for (ConsumerSeries& s : consumers) {
            for (RunCounter* c : {&s.handled, &s.flushed, &s.dropped, &s.undelivered, &s.durable, &s.files,
                                  &s.writeErrors, &s.fromRecording}) {
                f(*c);
            }
        }
    }
}

// Opens a run and returns the number that update() and endRun() must present. That number is the
// exporter's own count; `runNumber` is only published.
std::uint64_t MetricsExporter::beginRun(std::uint32_t runNumber, const std::vector<std::string>& sources)
{
    // Taken before the lock, so that waiting for it does not shift the recorded start.
    const double now = wallClockNow();
    varek::MutexLock lock(m_lock);
    ++m_run;
    m_runEnded = false;
    // Resets the marks, not the exported counters. After a run that ended at 250, a new run's
    // first 40 brings the total to 290.
    forEachCounter([](RunCounter& c) { c.run = 0; });
    // The last run's consumers may have been of other kinds.
    for (const auto& [where, gauge] : m_kinds) {
        m_consumerInfo->Remove(gauge);
    }
    // Remove() has destroyed the gauges, so the pointers must go as well; describe() would
    // otherwise take them for live ones.
    m_kinds.clear();
    for (prometheus::Gauge* gauge : m_sources) {
        m_streamInfo->Remove(gauge);
    }
    m_sources.clear();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The label is the position in `sources`, which has to be the order of the streams in the
        // snapshots for the two to match.
        m_sources.push_back(&m_streamInfo->Add({{"stream", std::to_string(i)}, {"source", sources[i]}}));
        m_sources.back()->Set(1);
    }
    m_runStart->Set(now);
    m_page.beginRun(now);
    if (m_runNumber == nullptr) {
        m_runNumber = &m_runNumberFamily->Add({});
    }
    m_runNumber->Set(runNumber);
    m_runs->Increment();
    m_running->Set(1);
    return m_run;
}

// Ignores a snapshot that arrives late, from a run that has ended or been replaced: once
// beginRun() has returned 2, an update for 1 has no effect.
void MetricsExporter::update(std::uint64_t run, const varek::Pipeline::Snapshot& snapshot)
{
    varek::MutexLock lock(m_lock);
    if (run == m_run && !m_runEnded) {
        apply(snapshot);
    }
}

// Closes the run with its final snapshot. A second call, or one for an earlier run, does nothing.
void MetricsExporter::endRun(std::uint64_t run, const varek::Pipeline::Snapshot& snapshot)
{
    varek::MutexLock lock(m_lock);
    if (run != m_run || m_runEnded) {
        return;
    }
    // Must come before the gauges are cleared, since it sets them from the snapshot. The counters
    // keep what it adds.
    apply(snapshot);
    m_runEnded = true;
    m_running->Set(0);
    // Only the gauges that describe a moment go to 0. Catch-up limits, sources and kinds stay, as
    // they describe the current or last run.
    for (StreamSeries& s : m_streams) {
        s.ringUsed->Set(0);
        s.ringSize->Set(0);
    }
    // An ended feed reads from nowhere; what it left behind is its undelivered count.
    for (std::vector<ConsumerSeries>& consumers : m_consumers) {
        for (ConsumerSeries& c : consumers) {
            c.readsRecording->Set(0);
            c.behindBytes->Set(0);
            c.behindSeconds->Set(0);
        }
    }
}

// Carries one snapshot into the page and the series. The caller holds m_lock and has checked the
// run.
void MetricsExporter::apply(const varek::Pipeline::Snapshot& snapshot)
{
    m_page.sample(wallClockNow(), snapshot);
    for (std::size_t i = 0; i < snapshot.streams.size(); ++i) {
        const varek::Pipeline::StreamStatus& figures = snapshot.streams[i];
        StreamSeries& series = stream(i);
        series.received.advance(figures.received);
        series.wraps.advance(static_cast<std::uint64_t>(figures.wraps));
        // A yes-or-no state passed as a total of 0 or 1: the first full snapshot adds 1 and later
        // ones add nothing, so the counter counts runs. The write errors below work the same way.
        series.full.advance(figures.full ? 1 : 0);
        // Without loss figures the five counters stay as they are; their series exist all the
        // same, since stream() creates them.
        if (figures.loss) {
            series.kernelDrops.advance(figures.loss->kernelDropped);
            series.cutDatagrams.advance(figures.loss->cut);
            series.cutBytes.advance(figures.loss->cutBytes);
            series.empty.advance(figures.loss->empty);
            series.refused.advance(figures.loss->refused);
        }
        series.ringUsed->Set(static_cast<double>(figures.bufferUsed));
        series.ringSize->Set(static_cast<double>(figures.bufferSize));
        for (std::size_t k = 0; k < figures.consumers.size(); ++k) {
            const varek::Pipeline::ConsumerStatus& c = figures.consumers[k];
            // Asks stream() for the same index again, which adds no stream, so `series` above
            // stays valid.
            ConsumerSeries& out = consumer(i, k);
            out.handled.advance(c.handled);
            out.flushed.advance(c.flushed);
            out.dropped.advance(c.dropped);
            out.undelivered.advance(c.undelivered);
            out.durable.advance(c.durable);
            out.files.advance(c.files.size());
            out.writeErrors.advance(c.error.empty() ? 0 : 1);
            out.fromRecording.advance(c.feed.fromRecordingBytes);
            // A consumer can end before its run does, so its feed gauges are held at 0 from then
            // on, whatever its last feed figures say.
            out.readsRecording->Set(!c.ended && c.feed.fromRecording ? 1 : 0);
            out.behindBytes->Set(c.ended ? 0 : static_cast<double>(c.feed.behindBytes));
            out.behindSeconds->Set(c.ended ? 0 : c.feed.behindSeconds);
            out.limitBytes->Set(static_cast<double>(c.catchUpLimit.bytes));
            out.limitSeconds->Set(static_cast<double>(c.catchUpLimit.time.count()));
            describe(i, k, c.kind, c.lagPolicy);
        }
    }
}

}  // namespace varek::service
