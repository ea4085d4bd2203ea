#pragma once
// The figures of a status line in the words vorqi's table uses, shared by vorqi's own table and
// vorqi-ctl's, so that the two say a count the same way. Any thread.

#include <cstdint>
#include <string>

namespace varek {

// A byte count up to 999999 as an integer, from 1000000 on as megabytes with one decimal.
std::string megabytesText(std::uint64_t bytes);

}  // namespace varek
