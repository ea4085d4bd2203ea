#pragma once

#include "tools/CounterPattern.h"
#include "tests/unit/FedReceiver.h"
#include "tests/WaitFor.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varek::test {

// Feeds the counter stream from `from` up to `to` in pieces, each as soon as the ring takes it;
// returns where it stopped: before `to` when the ring stayed full for `wait`.
inline std::uint64_t feedCounterStream(FedReceiver& receiver, std::uint64_t from, std::uint64_t to,
                                       std::uint64_t piece, std::chrono::milliseconds wait = std::chrono::seconds(10))
{
    std::vector<std::byte> bytes(piece);
    std::uint64_t at = from;
    while (at < to) {
        const std::uint64_t n = std::min(piece, to - at);
        varek::tools::CounterPattern::fill(at, {bytes.data(), n});
        if (!waitFor([&] { return receiver.feed(reinterpret_cast<const char*>(bytes.data()), n); }, wait)) {
            break;
        }
        at += n;
    }
    return at;
}

}  // namespace varek::test
