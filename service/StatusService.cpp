/*
 * Hands both calls, with their context and writer, to the DaqService it refers to and returns that
 * object's status unchanged, so access, streaming and errors are decided there and no state is
 * kept here.
 */
#include "service/StatusService.h"

namespace varek::service {

StatusService::StatusService(DaqService& daq)
    : m_daq(daq)
{
}

grpc::Status StatusService::GetRunStatus(grpc::ServerContext* context, const vorqid::v1::RunStatusRequest* request,
                                         grpc::ServerWriter<vorqid::v1::RunStatus>* writer)
{
    return m_daq.runStatus(context, *request, writer);
}

grpc::Status StatusService::GetLog(grpc::ServerContext* context, const vorqid::v1::LogRequest* request,
                                   grpc::ServerWriter<vorqid::v1::LogEntry>* writer)
{
    return m_daq.log(context, *request, writer);
}

}  // namespace varek::service
