/*
 * Lets a caller configure an extended pipeline only once the Daq service has authorized it, and
 * returns that service's own status unchanged either way.
 */
#include "service/PipelineService.h"

namespace varek::service {

PipelineService::PipelineService(DaqService& daq)
    : m_daq(daq)
{
}

grpc::Status PipelineService::ConfigExtendedPipeline(grpc::ServerContext* context,
                                                     const vorqid::v1::ExtendedPipelineConfig* request, varek::rpc::Empty*)
{
    if (grpc::Status status = m_daq.authorize(context); !status.ok()) {
        return status;
    }
    return m_daq.configure(*request);
}

}  // namespace varek::service
