#pragma once
// Checks a pipeline configuration against this host before anything is built from it, so that a
// refused configuration changes nothing. Called by the service under its own lock.

#include "consumers/DataConsumer.h"
#include "consumers/KafkaProducer.h"
#include "consumers/ZmqConsumer.h"
#include "pipeline/PipelineLimits.h"
#include "daq.pb.h"
#include "vorqid_pipeline.pb.h"

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vorqid {

// Where the files of one file destination go, inside the data root.
struct FileTarget {
    std::filesystem::path directory;
    std::string name;
};

// What this host lets a pipeline take; the defaults suit a daemon of its own on the host.
struct CheckPolicy {
    // Memory kept free beside the rings of a run.
    std::uint64_t memoryReserve = 256ULL * 1048576;
    // Descriptors kept free for the service itself (clients, logs) beside those of a run.
    std::uint64_t descriptorReserve = 64;
    // Threads kept for the service itself (its server's threads at most, its own) beside those of
    // a run.
    std::uint64_t threadReserve = 80;
    // Whether receivers may bind ports below 1024.
    bool allowPrivilegedPorts = false;
    // Free space of the data root below which a run that records is not started, and below
    // which a recording run is warned about.
    std::uint64_t diskReserve = DEFAULT_DISK_RESERVE;
    std::uint64_t diskWarning = DEFAULT_DISK_WARNING;
    // The only directory a Kafka consumer's file locations and password file may lie in.
    std::filesystem::path kafkaFiles = DEFAULT_KAFKA_FILES;

    // How long a run's consumers get, once its intake has ended (Stop, SIGTERM, the duration, the
    // byte limit, a full ring), to deliver what their rings hold; what is left then is counted as
    // undelivered.
    std::chrono::seconds drainTime = DEFAULT_DRAIN_TIME;

    // Whether ZeroMQ consumers may bind addresses beyond loopback.
    bool allowPublicZmq = false;
    // The daemon's one ZeroMQ context, with its connection cap and CURVE keys; none for the
    // process's standard one.
    std::shared_ptr<varek::ZmqContext> zmqContext;

    static constexpr const char* DEFAULT_KAFKA_FILES = "/etc/vorqid/kafka";
    static constexpr std::uint64_t DEFAULT_DISK_RESERVE = 1ULL << 30;
    static constexpr std::uint64_t DEFAULT_DISK_WARNING = 10ULL << 30;
    static constexpr std::chrono::seconds DEFAULT_DRAIN_TIME{60};
    static constexpr std::chrono::seconds MAX_DRAIN_TIME{86400};
};

// OK, or INVALID_ARGUMENT with a message that starts with the path of the offending field
// ("streams[1].receiver.buffer_size: ..."). Rings that add up to more memory than the host has
// free, or a run that needs more threads than are left, are RESOURCE_EXHAUSTED: the same pipeline
// may pass once memory or threads are freed.
grpc::Status checkPipeline(const v1::ExtendedPipelineConfig& config, const std::filesystem::path& dataRoot,
                           const CheckPolicy& policy = {});
grpc::Status checkPipeline(const varek::rpc::PipelineConfig& config, const std::filesystem::path& dataRoot,
                           const CheckPolicy& policy = {});

// The Daq schema's pipeline as an extended one: the same bytes, read with the wider schema.
v1::ExtendedPipelineConfig toExtended(const varek::rpc::PipelineConfig& config);
// What the Daq schema can say of an extended pipeline: consumers of the extended kinds stay in
// their places, with no target, so that every consumer keeps its index.
varek::rpc::PipelineConfig toDaq(const v1::ExtendedPipelineConfig& config);
// A ZeroMQ consumer's settings, with the defaults in place of zeros and the policy's context.
varek::ZmqSettings zmqSettings(const v1::ZmqEndpoint& zmq, std::uint32_t run, std::uint32_t stream,
                               const CheckPolicy& policy);

// A Kafka consumer's settings, with the defaults in place of zeros and its files looked for in
// `files` (the policy's kafkaFiles).
varek::KafkaSettings kafkaSettings(const v1::KafkaDestination& kafka, std::uint32_t run, std::uint32_t stream,
                                   const std::filesystem::path& files);

// Why the rings of the pipeline do not fit in the memory available now, or "".
std::string memoryProblem(const v1::ExtendedPipelineConfig& config, const CheckPolicy& policy = {});

// The threads a run of the pipeline starts.
std::uint64_t threadsNeeded(const v1::ExtendedPipelineConfig& config);
// Why a run of the pipeline would find no threads to start (below RLIMIT_NPROC or its cgroup's
// pids.max, less the reserve), or "".
std::string threadProblem(const v1::ExtendedPipelineConfig& config, const CheckPolicy& policy = {});

// The bytes an unprivileged writer may still put below `place`, or none when it cannot be told.
std::optional<std::uint64_t> freeSpace(const std::filesystem::path& place);
// Why a pipeline that records files may not start with the data root's free space now, or "".
// The lag policy a checked consumer runs with, its kind's default filled in.
varek::LagPolicy lagPolicyOf(const v1::ExtendedConsumer& consumer);

std::string diskProblem(const v1::ExtendedPipelineConfig& config, const std::filesystem::path& dataRoot,
                        const CheckPolicy& policy = {});

// The place of a file destination's basename (relative to the data root, or absolute inside
// it); none when it is empty, names a directory, has a ".." part or leads outside the root, also
// through a symbolic link.
std::optional<FileTarget> resolveFileTarget(const std::string& basename, const std::filesystem::path& dataRoot);

inline constexpr std::uint32_t MIN_FILE_SIZE = 4096;
inline constexpr std::uint64_t MEBIBYTE = varek::PipelineLimits::MEBIBYTE;

}  // namespace vorqid
