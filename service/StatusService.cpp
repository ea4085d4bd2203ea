#include "service/StatusService.h"

namespace vorqid {

StatusService::StatusService(DaqService& daq)
    : m_daq(daq)
{
}

grpc::Status StatusService::GetRunStatus(grpc::ServerContext* context, const v1::RunStatusRequest* request,
                                         grpc::ServerWriter<v1::RunStatus>* writer)
{
    return m_daq.runStatus(context, *request, writer);
}

grpc::Status StatusService::GetLog(grpc::ServerContext* context, const v1::LogRequest* request,
                                   grpc::ServerWriter<v1::LogEntry>* writer)
{
    return m_daq.log(context, *request, writer);
}

}  // namespace vorqid
