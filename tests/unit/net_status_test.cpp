/*
 * Checks the error values that calls hand back in place of exceptions: a Status with its code and
 * text, and a StatusOr that holds either a value or the Status saying why there is none. It also
 * pins the printed names of codes and the mapping from errno values to codes. The tests share no
 * state.
 */
#include "net/Status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

using varek::Status;
using varek::StatusCode;
using varek::StatusOr;

TEST(NetStatus, FailureKeepsCodeAndTextAndSuccessHasNone) {
    const Status failure = varek::invalidArgument("bufferSize must be at least 1 MiB");
    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(failure.code(), StatusCode::invalidArgument);
    EXPECT_EQ(failure.message(), "bufferSize must be at least 1 MiB");
    EXPECT_EQ(failure.withContext("stream 2: ").message(), "stream 2: bufferSize must be at least 1 MiB");
    EXPECT_EQ(failure.withContext("stream 2: ").code(), StatusCode::invalidArgument);

    // A success drops the text it is given, and adding context leaves it equal to a default
    // Status, so callers may add context without first asking whether the call failed.
    const Status success(StatusCode::ok, "ignored");
    EXPECT_TRUE(success.ok());
    EXPECT_TRUE(success.message().empty());
    EXPECT_EQ(success.withContext("stream 2: "), Status());
}

TEST(NetStatus, StatusOrHoldsEitherTheValueOrTheReason) {
    StatusOr<std::unique_ptr<int>> value = std::make_unique<int>(7);
    ASSERT_TRUE(value.ok());
    EXPECT_TRUE(value.status().ok());
    EXPECT_EQ(**value, 7);
    // A unique_ptr cannot be copied, so value() must hand it out by move when called on an rvalue.
    const std::unique_ptr<int> moved = std::move(value).value();
    EXPECT_EQ(*moved, 7);

    const StatusOr<int> none = varek::notFound("no card 3");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.status().code(), StatusCode::notFound);
    EXPECT_EQ(none.status().message(), "no card 3");
}

TEST(NetStatus, EveryCodeHasGrpcsName) {
    EXPECT_EQ(varek::statusCodeName(StatusCode::ok), "OK");
    EXPECT_EQ(varek::statusCodeName(StatusCode::failedPrecondition), "FAILED_PRECONDITION");
    EXPECT_EQ(varek::statusCodeName(StatusCode::unauthenticated), "UNAUTHENTICATED");
    // 99 is no enumerator; a code from outside the list still gets a name.
    EXPECT_EQ(varek::statusCodeName(static_cast<StatusCode>(99)), "UNKNOWN");
}

TEST(NetStatus, ASystemCallsFailureKeepsItsTextAndSaysWhatKindOfFaultItIs)
{
    struct Case {
        int error;
        StatusCode code;
    };
    // Several errno values share a code: a full disk and a used-up descriptor table are both
    // exhausted resources, and ELOOP counts as a refusal like EACCES.
    const Case cases[] = {
        {ENOENT, StatusCode::notFound},          {EEXIST, StatusCode::alreadyExists},
        {EACCES, StatusCode::permissionDenied},  {ELOOP, StatusCode::permissionDenied},
        {ENOSPC, StatusCode::resourceExhausted}, {EMFILE, StatusCode::resourceExhausted},
        {EINVAL, StatusCode::invalidArgument},   {EAGAIN, StatusCode::unavailable},
        {ENOSYS, StatusCode::unimplemented},     {EIO, StatusCode::internal},
    };
    for (const Case& c : cases) {
        const Status status = varek::errnoStatus(c.error, "cannot open runs/a.dat");
        EXPECT_EQ(status.code(), c.code) << c.error;
        // The caller's text comes first, then a colon and the system's own wording, which is taken
        // from strerror because it differs between platforms.
        EXPECT_EQ(status.message(), std::string("cannot open runs/a.dat: ") + std::strerror(c.error));
    }
}
