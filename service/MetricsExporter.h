#pragma once
// Serves vorqid's figures for Prometheus at http://HOST:PORT/metrics, from prometheus-cpp's
// registry: per stream and per consumer the bytes, the losses, the ring and the files of the
// pipeline's snapshot, where each feed reads and how far behind it is, plus the run, whether it
// goes on, the build, the data root's free space and the process's own figures. The same server
// serves the status page (StatusPage) at "/", whose rates come from the same snapshots.
//
// Counters go on across runs, as Prometheus expects of a counter: each run adds to what the runs
// before it counted, and only a restart of vorqid starts them from zero again. A run's figures
// never take a counter down, even if a later snapshot of the same run were to show less.
//
// The service calls beginRun() when a run has started, update() with the run's figures from its
// supervisor, and endRun() with the final ones, each from any thread; a call of an earlier run
// that comes late changes nothing. The server's threads read the registry, whose metrics are
// prometheus-cpp's atomics.

#include "net/Status.h"
#include "pipeline/Pipeline.h"
#include "net/ThreadAnnotations.h"
#include "service/StatusPage.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CivetServer;
class CivetHandler;

namespace prometheus {
class Counter;
class Gauge;
class Registry;
template <typename T> class Family;
}  // namespace prometheus

namespace varek::service {

class MetricsExporter {
public:
    // Listens on `address` at once; throws std::runtime_error, with the reason, when the address is
    // not one checkAddress() takes or cannot be listened on. With a data root, its free space is
    // among the figures.
    explicit MetricsExporter(const std::string& address, std::filesystem::path dataRoot = {});
    ~MetricsExporter();
    MetricsExporter(const MetricsExporter&) = delete;
    MetricsExporter& operator=(const MetricsExporter&) = delete;

    // "HOST:PORT" with a numeric IPv4 host or a bracketed IPv6 one and a port from 0 (a free port)
    // to 65535; invalid-argument otherwise. Numbers only, so that where the figures are served
    // never depends on a name lookup.
    static varek::Status checkAddress(const std::string& address);

    // The port it listens on (the one the system chose, for port 0).
    int port() const { return m_port; }

    // A run has started: its figures count from zero, added to the earlier runs'. `sources` says
    // where each stream's data comes from, as the status says it ("host:port", "pci CHANNEL").
    // Returns the name by which the other calls tell its figures from a late call about the run
    // before.
    std::uint64_t beginRun(std::uint32_t runNumber, const std::vector<std::string>& sources = {});
    // The run's figures so far.
    void update(std::uint64_t run, const varek::Pipeline::Snapshot& snapshot);
    // The run's final figures; it no longer counts as running, and its rings are gone.
    void endRun(std::uint64_t run, const varek::Pipeline::Snapshot& snapshot);

    // The status page served beside the metrics.
    StatusPage& page() { return m_page; }
    // The text of one scrape of /metrics: the registry's figures and those read from the system
    // as it is made.
    std::string scrape() const;

private:
    // A counter and what the current run has added to it so far.
    struct RunCounter {
        prometheus::Counter* counter = nullptr;
        std::uint64_t run = 0;
        void advance(std::uint64_t value);
    };
    struct StreamSeries {
        RunCounter received, kernelDrops, cutDatagrams, cutBytes, empty, refused, wraps, full;
        prometheus::Gauge* ringUsed = nullptr;
        prometheus::Gauge* ringSize = nullptr;
    };
    struct ConsumerSeries {
        RunCounter handled, flushed, dropped, undelivered, durable, files, writeErrors, fromRecording;
        prometheus::Gauge* readsRecording = nullptr;
        prometheus::Gauge* behindBytes = nullptr;
        prometheus::Gauge* behindSeconds = nullptr;
        prometheus::Gauge* limitBytes = nullptr;
        prometheus::Gauge* limitSeconds = nullptr;
    };

    StreamSeries& stream(std::size_t index);
    ConsumerSeries& consumer(std::size_t stream, std::size_t index);
    void describe(std::size_t stream, std::size_t index, const std::string& kind, varek::LagPolicy policy);
    template <typename F> void forEachCounter(F f);
    void apply(const varek::Pipeline::Snapshot& snapshot);

    // Made at construction; prometheus-cpp guards each family's series itself.
    std::shared_ptr<prometheus::Registry> m_registry;
    prometheus::Family<prometheus::Counter>* m_receivedBytes;
    prometheus::Family<prometheus::Counter>* m_kernelDrops;
    prometheus::Family<prometheus::Counter>* m_cutDatagrams;
    prometheus::Family<prometheus::Counter>* m_cutBytes;
    prometheus::Family<prometheus::Counter>* m_emptyDatagrams;
    prometheus::Family<prometheus::Counter>* m_refusedDatagrams;
    prometheus::Family<prometheus::Counter>* m_wraps;
    prometheus::Family<prometheus::Counter>* m_ringFull;
    prometheus::Family<prometheus::Gauge>* m_ringUsed;
    prometheus::Family<prometheus::Gauge>* m_ringSize;
    prometheus::Family<prometheus::Counter>* m_handledBytes;
    prometheus::Family<prometheus::Counter>* m_flushedBytes;
    prometheus::Family<prometheus::Counter>* m_droppedBytes;
    prometheus::Family<prometheus::Counter>* m_undeliveredBytes;
    prometheus::Family<prometheus::Counter>* m_durableBytes;
    prometheus::Family<prometheus::Counter>* m_files;
    prometheus::Family<prometheus::Counter>* m_writeErrors;
    prometheus::Family<prometheus::Counter>* m_fromRecordingBytes;
    prometheus::Family<prometheus::Gauge>* m_readsRecording;
    prometheus::Family<prometheus::Gauge>* m_behindBytes;
    prometheus::Family<prometheus::Gauge>* m_behindSeconds;
    prometheus::Family<prometheus::Gauge>* m_catchUpLimitBytes;
    prometheus::Family<prometheus::Gauge>* m_catchUpLimitSeconds;
    prometheus::Family<prometheus::Gauge>* m_consumerInfo;
    prometheus::Family<prometheus::Gauge>* m_runNumberFamily;
    prometheus::Family<prometheus::Gauge>* m_streamInfo;
    prometheus::Gauge* m_runStart;
    prometheus::Gauge* m_running;
    prometheus::Counter* m_runs;

    // Guards the run and the series below; held for a few stores, never while blocking.
    varek::Mutex m_lock;
    std::uint64_t m_run VAREK_GUARDED_BY(m_lock) = 0;
    bool m_runEnded VAREK_GUARDED_BY(m_lock) = true;
    // Added at the first run: before it there is no run number to show.
    prometheus::Gauge* m_runNumber = nullptr;
    // Every stream and consumer any run had keeps its series: the counters must not vanish.
    std::vector<StreamSeries> m_streams;
    std::vector<std::vector<ConsumerSeries>> m_consumers;
    // The kind and lag policy of each consumer of the current run, shown by its info series.
    std::map<std::pair<std::size_t, std::size_t>, prometheus::Gauge*> m_kinds;
    // The source of each stream of the current run, shown by its info series.
    std::vector<prometheus::Gauge*> m_sources;

    const std::filesystem::path m_dataRoot;
    StatusPage m_page;

    // Last, so that it stops serving before anything it serves goes away.
    std::unique_ptr<CivetHandler> m_handler;
    std::unique_ptr<CivetServer> m_server;
    int m_port = 0;
};

}  // namespace varek::service
