#pragma once
// The acquisition service: holds the configured pipeline and at most one run, and serves the
// Daq methods and vorqid's typed status (StatusService) on gRPC's threads. One lock guards the pipeline, the run and
// the last final status; it is never held while a stream is written to a client, so a client that reads slowly, never
// reads or goes away holds up only its own call, nor while a run drains at its end, so status
// and log readers are served meanwhile. A supervisor thread drives the run's rules and, when
// given an exporter of metrics, hands it the run's figures once a second. Status and log
// subscribers are capped, so that idle ones cannot take every server thread.

#include "service/Acquisition.h"
#include "service/LogHub.h"
#include "daq.grpc.pb.h"
#include "vorqid_pipeline.pb.h"
#include "vorqid_status.pb.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace varek::service {

class MetricsExporter;

class DaqService final : public varek::rpc::Daq::Service {
public:
    // token: the shared secret every call must carry ("authorization: Bearer <token>"); empty
    // when calls need none. metrics: where the runs' figures go, if anywhere; it outlives the
    // service.
    DaqService(std::filesystem::path dataRoot, std::string token, LogHub& hub,
               int maxSubscribers = DEFAULT_MAX_SUBSCRIBERS, CheckPolicy policy = {},
               MetricsExporter* metrics = nullptr);
    ~DaqService() override;
    DaqService(const DaqService&) = delete;
    DaqService& operator=(const DaqService&) = delete;

    // Refuses Start from now on, ends a run that still goes on and, once it has drained, every
    // open stream of status or log lines: a follower gets the run's final status and the log's
    // last lines, then UNAVAILABLE ("vorqid is shutting down"). Returns once the run has drained.
    void shutdown();
    // A count that moves while the service does its work: with every tick of the supervisor, and
    // with every byte that the consumers of a draining run take. Still means stuck. Any thread.
    std::uint64_t progressMark();

    grpc::Status GetVersion(grpc::ServerContext* context, const varek::rpc::Empty* request,
                            varek::rpc::Version* response) override;
    grpc::Status GetLogging(grpc::ServerContext* context, const varek::rpc::Empty* request,
                            grpc::ServerWriter<varek::rpc::LogLine>* writer) override;
    grpc::Status ConfigPipeline(grpc::ServerContext* context, const varek::rpc::PipelineConfig* request,
                                varek::rpc::Empty* response) override;
    grpc::Status ConfigDaq(grpc::ServerContext* context, const varek::rpc::DaqConfig* request,
                           varek::rpc::DaqConfig* response) override;
    grpc::Status InsertUserData(grpc::ServerContext* context, const varek::rpc::UserDataFrame* request,
                                varek::rpc::BoolValue* response) override;
    grpc::Status Start(grpc::ServerContext* context, const varek::rpc::RunProperties* request,
                       varek::rpc::RunProperties* response) override;
    grpc::Status IsRunning(grpc::ServerContext* context, const varek::rpc::Empty* request,
                           varek::rpc::BoolValue* response) override;
    grpc::Status GetStatus(grpc::ServerContext* context, const varek::rpc::Empty* request,
                           grpc::ServerWriter<varek::rpc::DaqStatus>* writer) override;
    grpc::Status Stop(grpc::ServerContext* context, const varek::rpc::Empty* request,
                      varek::rpc::DaqStatus* response) override;

    // The access check of every call: OK, or UNAUTHENTICATED without the token. Any thread.
    grpc::Status authorize(const grpc::ServerContext* context) const;
    // vorqid's typed status: one, or one a second until shutdown. Any thread.
    grpc::Status runStatus(grpc::ServerContext* context, const vorqid::v1::RunStatusRequest& request,
                           grpc::ServerWriter<vorqid::v1::RunStatus>* writer);
    // vorqid's log lines with their times: those held (the last `request.last()` of them) and,
    // following, those to come until shutdown. Any thread.
    grpc::Status log(grpc::ServerContext* context, const vorqid::v1::LogRequest& request,
                     grpc::ServerWriter<vorqid::v1::LogEntry>* writer);
    // The typed status of the run going on or draining, else the last run's final one.
    vorqid::v1::RunStatus currentRunStatus();
    // Checks the pipeline whole and, when it passes and no run goes on, keeps it for the next
    // Start. Both configuration methods end here. Any thread.
    grpc::Status configure(const vorqid::v1::ExtendedPipelineConfig& pipeline);

    static constexpr auto STATUS_PERIOD = std::chrono::seconds(1);
    // A run's progress (its manifest, the free space) is looked at every this many ticks.
    static constexpr unsigned PROGRESS_TICKS = 2;
    // Open status calls (GetStatus, GetRunStatus), and open log calls (GetLogging, GetLog), each at most.
    static constexpr int DEFAULT_MAX_SUBSCRIBERS = 16;
    // The most of a refusal's text that goes to the log.
    static constexpr std::size_t MAX_LOGGED_REFUSAL = 200;

private:
    // The number of the run going on or draining, else of the last run; none before the first.
    // Under m_mutex.
    std::optional<std::uint32_t> lastRunNo() const VAREK_REQUIRES(m_mutex);
    // Writes the status that `current` makes, once or once a STATUS_PERIOD until the call is
    // cancelled or the service closed; then, closed, the last one and UNAVAILABLE.
    template <typename Message>
    grpc::Status follow(grpc::ServerContext* context, grpc::ServerWriter<Message>* writer, bool once,
                        const std::function<Message()>& current);
    // Hands `write` the log's lines from sequence number `next` on, up to `until` (the lines held
    // when a dump began) or, without one, until the call is cancelled or the service closed;
    // then, closed, UNAVAILABLE. Stops early when `write` fails (the client has gone).
    grpc::Status serveLog(grpc::ServerContext* context, std::uint64_t next, std::optional<std::uint64_t> until,
                          const std::function<bool(const LogHub::Line&)>& write);
    // UNAVAILABLE, marked as vorqid's own answer.
    static grpc::Status shuttingDown(grpc::ServerContext* context);
    void supervise();
    // About once a second, called by the supervisor with `lock` on m_mutex held: one snapshot of
    // the run going on or draining, read with the lock released, brings the running one's manifest
    // up to date and goes to the exporter.
    void reportProgress(std::unique_lock<std::mutex>& lock) VAREK_REQUIRES(m_mutex);
    // Called with `lock` on m_mutex held: moves the run to draining, drains it with the lock
    // released, and keeps its final status for Stop and GetStatus until the next Start.
    void finishRun(std::unique_lock<std::mutex>& lock) VAREK_REQUIRES(m_mutex);
    varek::rpc::DaqStatus currentStatus();

    // Counts one open subscription of a kind while it lives; refused() when the cap is reached.
    class Subscription {
    public:
        Subscription(std::atomic<int>& open, int cap);
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        bool refused() const { return m_refused; }

    private:
        std::atomic<int>& m_open;
        bool m_refused;
    };

    const std::filesystem::path m_dataRoot;
    const std::string m_token;
    LogHub& m_hub;
    const int m_maxSubscribers;
    const CheckPolicy m_policy;
    MetricsExporter* const m_metrics;
    std::atomic<bool> m_shutdown{false};
    // Set once shutdown has drained the run: the followers end.
    std::atomic<bool> m_closed{false};
    std::atomic<int> m_statusSubscribers{0};
    std::atomic<int> m_logSubscribers{0};
    // The supervisor's ticks, counted by it alone (relaxed: read whole, never ordered with more).
    std::atomic<std::uint64_t> m_supervisorTicks{0};

    // Guards everything below it up to the supervisor thread.
    varek::Mutex m_mutex;
    std::condition_variable m_wake;
    // Signalled when a run has drained.
    std::condition_variable m_drained;
    std::optional<vorqid::v1::ExtendedPipelineConfig> m_pipeline VAREK_GUARDED_BY(m_mutex);
    // The run going on, and a run that drains at its end. Status readers take a reference and
    // read it without the lock; the run's own lock keeps its objects alive while they read.
    std::shared_ptr<Acquisition> m_run VAREK_GUARDED_BY(m_mutex);
    std::shared_ptr<Acquisition> m_draining VAREK_GUARDED_BY(m_mutex);
    // The exporter's name for that run.
    std::uint64_t m_metricsRun VAREK_GUARDED_BY(m_mutex) = 0;
    // The final status of the last run, until the next Start.
    std::optional<varek::rpc::DaqStatus> m_final VAREK_GUARDED_BY(m_mutex);
    std::optional<vorqid::v1::RunStatus> m_finalRun VAREK_GUARDED_BY(m_mutex);
    LogStream m_log;

    std::thread m_supervisor;
};

}  // namespace varek::service
