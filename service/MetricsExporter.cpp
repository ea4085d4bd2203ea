#include "service/MetricsExporter.h"

#include "service/Access.h"

#include <arpa/inet.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <stdexcept>

namespace vorqid {

namespace {

// Two threads answer scrapes: one scraper and one more, and no client can take more.
constexpr std::size_t EXPOSER_THREADS = 2;
constexpr const char* EXAMPLE = "such as 127.0.0.1:9780";

const std::string VERSION = std::to_string(VORQI_VERSION_MAJOR) + "." + std::to_string(VORQI_VERSION_MINOR) + "." +
                            std::to_string(VORQI_VERSION_PATCH);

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

}  // namespace

void MetricsExporter::RunCounter::advance(std::uint64_t value)
{
    if (value > run) {
        counter->Increment(static_cast<double>(value - run));
        run = value;
    }
}

bool MetricsExporter::checkAddress(const std::string& address, std::string& error)
{
    const std::string form = "HOST:PORT with a numeric IPv4 or [IPv6] host, " + std::string(EXAMPLE);
    const std::optional<Address> parsed = parseAddress(address, error);
    if (!parsed || parsed->isUnix) {
        error = "\"" + address.substr(0, 60) + "\" is not " + form;
        return false;
    }
    if (!numericHost(parsed->host)) {
        error = "the host \"" + parsed->host.substr(0, 60) + "\" is not a numeric address (" + form + ")";
        return false;
    }
    return true;
}

MetricsExporter::MetricsExporter(const std::string& address)
    : m_registry(std::make_shared<prometheus::Registry>())
{
    if (std::string error; !checkAddress(address, error)) {
        throw std::runtime_error(error);
    }
    prometheus::Registry& r = *m_registry;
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
    m_consumerInfo =
        &gauges(r, "vorqid_consumer_info", "The kind and lag policy of each consumer of the current or last run.");
    m_runNumberFamily = &gauges(r, "vorqid_run_number", "The number of the current or last run.");
    m_running = &gauges(r, "vorqid_running", "1 while a run goes on, draining included; else 0.").Add({});
    m_runs = &counters(r, "vorqid_runs_total", "Runs started.").Add({});
    gauges(r, "vorqid_build_info", "The build of vorqid, in its labels.").Add({{"version", VERSION}}).Set(1);

    m_exposer = std::make_unique<prometheus::Exposer>(address, EXPOSER_THREADS);
    m_exposer->RegisterCollectable(m_registry);
    const std::vector<int> ports = m_exposer->GetListeningPorts();
    m_port = ports.empty() ? 0 : ports.front();
}

MetricsExporter::~MetricsExporter() = default;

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
        m_consumers.emplace_back();
    }
    return m_streams[index];
}

MetricsExporter::ConsumerSeries& MetricsExporter::consumer(std::size_t streamIndex, std::size_t index)
{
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
        consumers.push_back(series);
    }
    return consumers[index];
}

void MetricsExporter::describe(std::size_t streamIndex, std::size_t index, const std::string& kind,
                               varek::LagPolicy policy)
{
    auto& gauge = m_kinds[{streamIndex, index}];
    if (gauge == nullptr) {
        gauge = &m_consumerInfo->Add({{"stream", std::to_string(streamIndex)},
                                      {"consumer", std::to_string(index)},
                                      {"kind", kind},
                                      {"policy", varek::lagPolicyName(policy)}});
        gauge->Set(1);
    }
}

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
            for (RunCounter* c :
                 {&s.handled, &s.flushed, &s.dropped, &s.undelivered, &s.durable, &s.files, &s.writeErrors}) {
                f(*c);
            }
        }
    }
}

std::uint64_t MetricsExporter::beginRun(std::uint32_t runNumber)
{
    varek::MutexLock lock(m_lock);
    ++m_run;
    m_runEnded = false;
    forEachCounter([](RunCounter& c) { c.run = 0; });
    // The last run's consumers may have been of other kinds.
    for (const auto& [where, gauge] : m_kinds) {
        m_consumerInfo->Remove(gauge);
    }
    m_kinds.clear();
    if (m_runNumber == nullptr) {
        m_runNumber = &m_runNumberFamily->Add({});
    }
    m_runNumber->Set(runNumber);
    m_runs->Increment();
    m_running->Set(1);
    return m_run;
}

void MetricsExporter::update(std::uint64_t run, const varek::Pipeline::Snapshot& snapshot)
{
    varek::MutexLock lock(m_lock);
    if (run == m_run && !m_runEnded) {
        apply(snapshot);
    }
}

void MetricsExporter::endRun(std::uint64_t run, const varek::Pipeline::Snapshot& snapshot)
{
    varek::MutexLock lock(m_lock);
    if (run != m_run || m_runEnded) {
        return;
    }
    apply(snapshot);
    m_runEnded = true;
    m_running->Set(0);
    for (StreamSeries& s : m_streams) {
        s.ringUsed->Set(0);
        s.ringSize->Set(0);
    }
}

void MetricsExporter::apply(const varek::Pipeline::Snapshot& snapshot)
{
    for (std::size_t i = 0; i < snapshot.streams.size(); ++i) {
        const varek::Pipeline::StreamStatus& figures = snapshot.streams[i];
        StreamSeries& series = stream(i);
        series.received.advance(figures.received);
        series.wraps.advance(static_cast<std::uint64_t>(figures.wraps));
        series.full.advance(figures.full ? 1 : 0);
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
            ConsumerSeries& out = consumer(i, k);
            out.handled.advance(c.handled);
            out.flushed.advance(c.flushed);
            out.dropped.advance(c.dropped);
            out.undelivered.advance(c.undelivered);
            out.durable.advance(c.durable);
            out.files.advance(c.files.size());
            out.writeErrors.advance(c.error.empty() ? 0 : 1);
            describe(i, k, c.kind, c.lagPolicy);
        }
    }
}

}  // namespace vorqid
