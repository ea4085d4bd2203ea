#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "card/TavlorException.h"

namespace varek::test {

// Runs call and expects a TavlorException with this code and text; returns
// either way, so the caller goes on checking side effects.
inline void expect_error(const std::function<void()>& call, uint32_t code, const std::string& text)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const TavlorException& e) {
        EXPECT_EQ(e.code(), code) << e.what();
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace varek::test
