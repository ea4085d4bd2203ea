#pragma once
// What the tests of the acquisition service read of its status: the first message of a GetStatus
// stream, after which the stream is given up.

#include "daq.grpc.pb.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <memory>

namespace varek::test {

inline varek::rpc::DaqStatus firstStatus(varek::rpc::Daq::Stub& stub, std::unique_ptr<grpc::ClientContext> context)
{
    auto reader = stub.GetStatus(context.get(), varek::rpc::Empty());
    varek::rpc::DaqStatus status;
    EXPECT_TRUE(reader->Read(&status));
    context->TryCancel();
    reader->Finish();
    return status;
}

}  // namespace varek::test
