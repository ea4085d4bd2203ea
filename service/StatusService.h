#pragma once
// The third service of vorqid: its typed status of a run (vorqid_status.proto), served from the
// Daq service's run beside Daq.GetStatus, whose fields and artifacts stay as the Daq schema has
// them. Same access rules; served on gRPC's threads.

#include "service/DaqService.h"
#include "vorqid_status.grpc.pb.h"

namespace varek::service {

class StatusService final : public vorqid::v1::Status::Service {
public:
    // daq outlives this service.
    explicit StatusService(DaqService& daq);

    grpc::Status GetRunStatus(grpc::ServerContext* context, const vorqid::v1::RunStatusRequest* request,
                              grpc::ServerWriter<vorqid::v1::RunStatus>* writer) override;
    grpc::Status GetLog(grpc::ServerContext* context, const vorqid::v1::LogRequest* request,
                        grpc::ServerWriter<vorqid::v1::LogEntry>* writer) override;

private:
    DaqService& m_daq;
};

}  // namespace varek::service
