#include "service/PipelineService.h"

namespace vorqid {

PipelineService::PipelineService(DaqService& daq)
    : m_daq(daq)
{
}

grpc::Status PipelineService::ConfigExtendedPipeline(grpc::ServerContext* context,
                                                     const v1::ExtendedPipelineConfig* request, varek::rpc::Empty*)
{
    if (grpc::Status status = m_daq.authorize(context); !status.ok()) {
        return status;
    }
    return m_daq.configure(*request);
}

}  // namespace vorqid
