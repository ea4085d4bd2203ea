#pragma once

// Where a library's Status becomes an RPC's answer, and back: the codes are the same numbers, so
// the conversion keeps the code and the operator's text as they are.

#include "net/Status.h"

#include <grpcpp/support/status.h>

namespace varek {

static_assert(static_cast<int>(StatusCode::ok) == grpc::StatusCode::OK);
static_assert(static_cast<int>(StatusCode::invalidArgument) == grpc::StatusCode::INVALID_ARGUMENT);
static_assert(static_cast<int>(StatusCode::alreadyExists) == grpc::StatusCode::ALREADY_EXISTS);
static_assert(static_cast<int>(StatusCode::resourceExhausted) == grpc::StatusCode::RESOURCE_EXHAUSTED);
static_assert(static_cast<int>(StatusCode::failedPrecondition) == grpc::StatusCode::FAILED_PRECONDITION);
static_assert(static_cast<int>(StatusCode::unavailable) == grpc::StatusCode::UNAVAILABLE);
static_assert(static_cast<int>(StatusCode::unauthenticated) == grpc::StatusCode::UNAUTHENTICATED);

inline grpc::Status toGrpc(const Status& status) {
    if (status.ok())
        return grpc::Status::OK;
    return {static_cast<grpc::StatusCode>(status.code()), status.message()};
}

inline Status fromGrpc(const grpc::Status& status) {
    return {static_cast<StatusCode>(status.error_code()), status.error_message()};
}

} // namespace varek
