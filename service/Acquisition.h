#pragma once
// One run of a pipeline: a receiver and a consumer per stream, built and started in the
// streamer's order, read for the status, stopped in the streamer's teardown order. The service
// calls every member under its own lock; the counters it reads are the objects' atomics.

#include "LogHub.h"
#include "daq.pb.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace varek {
class DataConsumer;
class FileWriter;
class VarekReceiver;
}  // namespace varek

namespace vorqid {

class Acquisition {
public:
    Acquisition(varek::rpc::PipelineConfig config, varek::rpc::RunProperties run, std::filesystem::path dataRoot,
                LogHub& hub);
    // Tears down whatever still runs.
    ~Acquisition();
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    // Builds and starts every stream; false (with the reason logged and in error()) when one
    // could not be set up, and then nothing is left running.
    bool start();
    const std::string& error() const { return m_error; }

    varek::rpc::DaqStatus status() const;
    const varek::rpc::RunProperties& run() const { return m_run; }
    double runtime() const;
    bool stopping() const { return m_stopping; }
    // Sum of every counter, to tell whether anything moved since the last look.
    std::uint64_t progress() const;

    // Reports buffer-full events; as in the streamer, a full ring ends the intake of every stream.
    void checkBufferFull();
    // Ends the intake: receivers stop, consumers drain what is left.
    void stopReceivers();
    // Receivers stopped, consumers stopped, consumers deleted, receivers deleted, each in stream
    // order; returns the status after the consumers stopped.
    varek::rpc::DaqStatus finish();

    // Hands a frame (one JSON object) to the consumer of the stream; whether it took it.
    bool insertUserData(std::size_t stream, const std::string& json);
    std::size_t streamCount() const { return m_config.streams_size(); }

private:
    struct Stream {
        std::unique_ptr<LogStream> receiverLog;
        std::unique_ptr<LogStream> consumerLog;
        std::unique_ptr<varek::VarekReceiver> receiver;
        std::unique_ptr<varek::DataConsumer> consumer;
        varek::FileWriter* writer = nullptr;
    };

    bool startReceiver(std::size_t index);
    bool startConsumer(std::size_t index);
    std::unique_ptr<varek::DataConsumer> makeConsumer(std::size_t index, std::string& kind);
    std::string filePrefix(const std::string& name, bool noDate, std::size_t index) const;
    bool fail(const std::string& text);

    const varek::rpc::PipelineConfig m_config;
    const varek::rpc::RunProperties m_run;
    const std::filesystem::path m_dataRoot;
    LogHub& m_hub;
    LogStream m_log;
    std::vector<Stream> m_streams;
    std::chrono::steady_clock::time_point m_started;
    std::string m_startDate;
    std::string m_error;
    bool m_stopping = false;
};

}  // namespace vorqid
