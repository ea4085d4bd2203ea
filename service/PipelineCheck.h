#pragma once
// Checks a pipeline configuration whole, against its fields' rules and this host, before anything
// is built from it, so that a refused configuration changes nothing; and what a run needs of the
// host, looked at again when it starts. Called by the service under its own lock.

#include "daq.pb.h"
#include "net/Status.h"
#include "pipeline/PipelineLimits.h"
#include "service/CheckPolicy.h"
#include "service/DataPaths.h"
#include "service/HostProbes.h"
#include "service/PipelineMapping.h"
#include "vorqid_pipeline.pb.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace varek::service {

// OK, or INVALID_ARGUMENT with a message that starts with the path of the offending field as the
// pipeline file spells it ("streams[1].receiver.bufferSize: ..."). Rings that add up to more
// memory than the host has free, or a run that needs more threads than are left, are
// RESOURCE_EXHAUSTED: the same pipeline may pass once memory or threads are freed.
varek::Status checkPipeline(const vorqid::v1::ExtendedPipelineConfig& config, const std::filesystem::path& dataRoot,
                            const CheckPolicy& policy = {});
varek::Status checkPipeline(const varek::rpc::PipelineConfig& config, const std::filesystem::path& dataRoot,
                            const CheckPolicy& policy = {});

// Resource-exhausted, with the reason, when the rings of the pipeline do not fit in the memory
// available now.
varek::Status checkMemory(const vorqid::v1::ExtendedPipelineConfig& config, const CheckPolicy& policy = {});

// The threads a run of the pipeline starts.
std::uint64_t threadsNeeded(const vorqid::v1::ExtendedPipelineConfig& config);
// Resource-exhausted, with the reason, when a run of the pipeline would find no threads to start
// (below RLIMIT_NPROC or its cgroup's pids.max, less the reserve).
varek::Status checkThreads(const vorqid::v1::ExtendedPipelineConfig& config, const CheckPolicy& policy = {});

// Whether a consumer of the pipeline records files.
bool recordsFiles(const vorqid::v1::ExtendedPipelineConfig& config);
// Resource-exhausted, with the reason, when a pipeline that records files may not start with the
// data root's free space now.
varek::Status checkDisk(const vorqid::v1::ExtendedPipelineConfig& config, const std::filesystem::path& dataRoot,
                        const CheckPolicy& policy = {});

inline constexpr std::uint64_t MEBIBYTE = varek::PipelineLimits::MEBIBYTE;

}  // namespace varek::service
