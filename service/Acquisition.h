#pragma once
// vorqid's front end to one run: builds the pipeline of a configuration (a receiver and its
// consumers per stream), drives its tick and maps its snapshot to the service's status. The
// service calls every member under its own lock; the counters it reads are the objects' atomics.

#include "service/LogHub.h"
#include "service/PipelineCheck.h"
#include "pipeline/Pipeline.h"
#include "service/RunManifest.h"
#include "net/Status.h"
#include "net/ThreadAnnotations.h"
#include "daq.pb.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace varek::service {

class Acquisition {
public:
    Acquisition(vorqid::v1::ExtendedPipelineConfig config, varek::rpc::RunProperties run, std::filesystem::path dataRoot,
                LogHub& hub, CheckPolicy policy = {});
    // Tears down whatever still runs.
    ~Acquisition();
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    // Builds and starts every stream; a refusal (with the reason logged and in error()) when one
    // could not be set up, and then nothing is left running: RESOURCE_EXHAUSTED when memory,
    // threads or free space are short, ALREADY_EXISTS when the manifest or a first data file of
    // the run is there already, FAILED_PRECONDITION for any other set-up failure.
    varek::Status start();
    const std::string& error() const { return m_error; }
    const vorqid::v1::ExtendedPipelineConfig& config() const { return m_config; }
    // The run's manifest, or empty when the run records nothing.
    std::filesystem::path manifestPath() const;

    varek::rpc::DaqStatus status() const;
    // The pipeline's own figures, richer than the status (losses, ring occupancy, files): the
    // final ones once the run is finished, none for a run that never started.
    varek::Pipeline::Snapshot snapshot() const;
    const varek::rpc::RunProperties& run() const { return m_run; }
    double runtime() const;
    bool stopping() const;

    // Every supervisor tick (the pipeline's TICK): the run's rules. True once the run is over.
    bool tick();
    // About once a second, from the supervisor and outside the service's lock, with a snapshot of
    // this run's pipeline: brings the manifest's durable marks up to date and warns when the data
    // root's free space runs low.
    void progress(const varek::Pipeline::Snapshot& snapshot);
    // Ends the intake: receivers stop, consumers drain what is left.
    void stopReceivers();
    // The run is ended by a Stop request: for its verdict, which only a run that ended by itself
    // or by Stop can pass. A run finished without this, and not over by its own rules, was ended
    // by vorqid's shutdown.
    void endOnRequest();
    // How the run ended, once finish() has run; until then, how it would end now.
    RunEnd endedBy() const { return m_end.load(); }
    // The pipeline's teardown; returns the status after the consumers stopped, whose artifacts end
    // with a "### lost: " line per loss. Logs the streams' "-> Lost" lines and writes the
    // manifest's verdict. Never throws.
    varek::rpc::DaqStatus finish();
    // A stream ended on an error or a card refused a request.
    bool failed() const;

    // Hands a frame (one JSON object) to the consumers of the stream; whether any took it.
    bool insertUserData(std::size_t stream, const std::string& json);
    std::size_t streamCount() const { return static_cast<std::size_t>(m_config.streams_size()); }

private:
    // The pipeline's plans, or none (with the reason in m_error) when a file destination has left
    // the data root since the configuration was checked.
    std::optional<std::vector<varek::Pipeline::StreamPlan>> plans();
    // None (with the reason in m_error) when the consumer's place is no longer inside the root.
    // The consumer has been checked: it is of a kind of the table.
    std::optional<varek::Pipeline::ConsumerPlan> consumerPlan(std::size_t stream, int index);
    RunFileNames fileNames() const;
    // Why the run may not take the name of a first data file, or "": an earlier run's files are
    // never replaced, and a refusal found before the manifest is made leaves none behind.
    std::string takenName() const;
    std::ostream& newLog();
    // The run's manifest beside the first file destination's files; false (with the reason in
    // m_error) when it cannot be made, true also when the run records nothing.
    bool createManifest();
    // The refusal of a start that failed, with the reason logged; nothing is left running.
    varek::Status refuse(varek::StatusCode code);
    varek::rpc::DaqStatus toStatus(const varek::Pipeline::Snapshot& snapshot) const;

    const vorqid::v1::ExtendedPipelineConfig m_config;
    const varek::rpc::RunProperties m_run;
    const std::filesystem::path m_dataRoot;
    const CheckPolicy m_policy;
    LogHub& m_hub;
    LogStream m_log;
    // One stream of lines per receiver and consumer, which write from threads of their own.
    std::vector<std::unique_ptr<LogStream>> m_objectLogs;
    std::unique_ptr<varek::Pipeline> m_pipeline;
    std::chrono::steady_clock::time_point m_started;
    std::string m_startDate;
    std::string m_error;
    bool m_finished = false;
    bool m_records = false;
    // Orders progress() and the end of finish(); progress() does nothing once the run is over.
    varek::Mutex m_progress;
    bool m_over VAREK_GUARDED_BY(m_progress) = false;
    bool m_spaceWarned VAREK_GUARDED_BY(m_progress) = false;
    std::unique_ptr<RunManifest> m_manifest;
    bool m_manifestFailed = false;
    // How the run ends: set by the supervisor's tick or a Stop, read by finish().
    std::atomic<RunEnd> m_end{RunEnd::shutdown};
};

}  // namespace varek::service
