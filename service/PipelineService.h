#pragma once
// The second service of vorqid: takes a pipeline with the consumer kinds that the Daq schema has no
// room for (vorqid_pipeline.proto) and hands it to the Daq service, which checks, keeps and runs it
// as it does its own. Same access rules; served on gRPC's threads.

#include "service/DaqService.h"
#include "vorqid_pipeline.grpc.pb.h"

namespace varek::service {

class PipelineService final : public vorqid::v1::Pipeline::Service {
public:
    // daq outlives this service.
    explicit PipelineService(DaqService& daq);

    grpc::Status ConfigExtendedPipeline(grpc::ServerContext* context, const vorqid::v1::ExtendedPipelineConfig* request,
                                        varek::rpc::Empty* response) override;

private:
    DaqService& m_daq;
};

}  // namespace varek::service
