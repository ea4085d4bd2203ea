#pragma once

// A Status as a test's verdict: EXPECT_TRUE(isOk(call())) fails with the status's code and text,
// so that a failing test says why the call failed.

#include "net/Status.h"

#include <gtest/gtest.h>

namespace varek::test {

inline ::testing::AssertionResult isOk(const Status& status)
{
    if (status.ok()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << statusCodeName(status.code()) << ": " << status.message();
}

}  // namespace varek::test
