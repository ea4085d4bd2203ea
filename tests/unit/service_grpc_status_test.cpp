#include "service/GrpcStatus.h"

#include <gtest/gtest.h>

// Every code crosses the RPC edge as itself, both ways, with its text.
TEST(ServiceGrpcStatus, EveryCodeRoundTripsWithItsText) {
    for (int code = 1; code <= 16; ++code) {
        const varek::Status status(static_cast<varek::StatusCode>(code), "text " + std::to_string(code));
        const grpc::Status answer = varek::toGrpc(status);
        EXPECT_EQ(static_cast<int>(answer.error_code()), code);
        EXPECT_EQ(answer.error_message(), status.message());
        EXPECT_EQ(varek::fromGrpc(answer), status);
    }
    EXPECT_TRUE(varek::toGrpc(varek::Status()).ok());
    EXPECT_TRUE(varek::fromGrpc(grpc::Status::OK).ok());
}
