#pragma once
// The "-> Lost #N: ..." line of what a UDP stream lost on its way in, in the style of the totals
// line: vorqi prints it at the end of a run and vorqid logs it, so that both say a loss in the
// same words. Any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace varek {

// Names only the counts that are not 0. The kernel's drops are pieces of its queue; with
// `longestTrain` above 1 a piece may have been a coalesced train, and the line bounds the
// datagrams lost instead of counting them.
std::string lostLine(std::size_t index, std::uint64_t kernelDropped, std::uint64_t cut, std::uint64_t cutBytes,
                     std::uint64_t empty, std::uint64_t refused, std::uint64_t longestTrain = 1);

}  // namespace varek
