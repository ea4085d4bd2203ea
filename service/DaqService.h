#pragma once
// The acquisition service: holds the configured pipeline and at most one run, and serves the
// Daq methods on gRPC's threads. One lock guards the pipeline, the run and the last final status;
// it is never held while a stream is written to a client, so a client that reads slowly, never
// reads or goes away holds up only its own call. A supervisor thread ends runs that have a
// duration and reports full rings.

#include "Acquisition.h"
#include "LogHub.h"
#include "daq.grpc.pb.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vorqid {

class DaqService final : public varek::rpc::Daq::Service {
public:
    // token: the shared secret every call must carry ("authorization: Bearer <token>"); empty
    // when calls need none.
    DaqService(std::filesystem::path dataRoot, std::string token, LogHub& hub);
    ~DaqService() override;
    DaqService(const DaqService&) = delete;
    DaqService& operator=(const DaqService&) = delete;

    // Ends a run that still goes on and every open stream of status or log lines.
    void shutdown();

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

    static constexpr auto STATUS_PERIOD = std::chrono::seconds(1);
    // The pipeline's tick: its rules count in these.
    static constexpr auto SUPERVISOR_TICK = std::chrono::milliseconds(500);

private:
    grpc::Status authorize(const grpc::ServerContext* context) const;
    bool ended(const grpc::ServerContext* context) const;
    void supervise();
    // Under m_mutex: finishes the run and keeps its final status for Stop and GetStatus.
    void finishRun();
    varek::rpc::DaqStatus currentStatus();

    const std::filesystem::path m_dataRoot;
    const std::string m_token;
    LogHub& m_hub;
    std::atomic<bool> m_shutdown{false};

    // Guards everything below it up to the supervisor thread.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<varek::rpc::PipelineConfig> m_pipeline;
    std::unique_ptr<Acquisition> m_run;
    // The final status of a run that ended without Stop, until Stop collects it.
    std::optional<varek::rpc::DaqStatus> m_final;
    LogStream m_log;

    std::thread m_supervisor;
};

}  // namespace vorqid
