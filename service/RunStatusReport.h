#pragma once
// vorqid's typed status of one run (vorqid.v1.RunStatus) from the pipeline's snapshot and the
// run's configuration: what Daq.GetStatus can only say in text artifacts, as named figures. The
// losses and the verdict are the manifest's, made by its code (RunManifest::recordStreams() and
// judge()), so that the status and the manifest never disagree. Pure functions of their
// arguments; any thread.

#include "pipeline/Pipeline.h"
#include "service/RunManifest.h"
#include "daq.pb.h"
#include "vorqid_pipeline.pb.h"
#include "vorqid_status.pb.h"

#include <filesystem>
#include <string>

namespace varek::service {

class RunStatusReport {
public:
    // What the snapshot does not know of its run.
    struct Run {
        const vorqid::v1::ExtendedPipelineConfig* config = nullptr;
        varek::rpc::RunProperties properties;
        std::filesystem::path manifest;
        double ts = 0;
        double runtime = 0;
        // Whether the run is over; else it runs or, once the snapshot says stopping, drains.
        bool over = false;
        // Of a run that is over, for its verdict: the error it ended on, and how it ended.
        std::string error;
        RunEnd end = RunEnd::shutdown;
    };

    static vorqid::v1::RunStatus make(const Run& run, const varek::Pipeline::Snapshot& snapshot);
    // Whether a stream or a consumer of the snapshot has an error.
    static bool anyError(const varek::Pipeline::Snapshot& snapshot);
    // "host:port" of a UDP receiver, "pci CHANNEL" of a card's.
    static std::string source(const varek::rpc::Receiver& receiver);
    // Where a consumer's bytes go, as configured.
    static std::string place(const vorqid::v1::ExtendedConsumer& consumer);
    static vorqid::v1::LagPolicy policy(varek::LagPolicy policy);

private:
    static vorqid::v1::StreamState stream(const varek::Pipeline::StreamStatus& figures, const vorqid::v1::ExtendedStream* configured,
                                  const varek::manifest::StreamRecord& recorded);
};

}  // namespace varek::service
