// The UDP sink's stream checker fed arbitrary datagrams: raw bytes, or pieces
// of the counter stream taken at chosen positions. Its totals must add up to
// what was fed, a stream fed in order must stay clean, and wherever it
// places a datagram the datagram must match the stream there.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/CounterPattern.h"
#include "tests/fuzz/FuzzWords.h"
#include "tools/StreamCheck.h"

using varek::tools::CounterPattern;
using varek::tools::StreamCheck;

namespace {

constexpr size_t MAX_DATAGRAM = 4096;
constexpr int MAX_DATAGRAMS = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const uint64_t start = input.ConsumeIntegral<uint64_t>();
    // A limit of 0 counts as no limit in the check at the end.
    const uint64_t limit = input.ConsumeIntegralInRange<uint64_t>(0, MAX_DATAGRAM);
    StreamCheck check(start, limit);
    uint64_t fed = 0;
    uint64_t fed_bytes = 0;
    // True while each datagram has continued the counter stream exactly at `position`. It errs
    // towards false, which only skips the stricter checks.
    bool in_order = true;
    // Where an in-order stream would go on: it advances by the size of each datagram, in order or
    // not, and wraps at 2^64 as unsigned arithmetic does.
    uint64_t position = start;
    for (int i = 0; i < MAX_DATAGRAMS && input.remaining_bytes() > 0; ++i) {
        std::vector<std::byte> datagram;
        switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {
            const std::vector<uint8_t> raw = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 2048));
            for (const uint8_t byte : raw) {
                datagram.push_back(static_cast<std::byte>(byte));
            }
            // Raw bytes count as out of order even if they happen to fit the stream. An empty
            // datagram changes nothing, since it moves `position` by 0.
            in_order = in_order && raw.empty();
            break;
        }
        case 1:
            datagram.resize(input.ConsumeIntegralInRange<size_t>(1, MAX_DATAGRAM));
            CounterPattern::fill(position, datagram);
            break;
        default: {
            const uint64_t elsewhere = input.ConsumeIntegral<uint64_t>();
            datagram.resize(input.ConsumeIntegralInRange<size_t>(1, MAX_DATAGRAM));
            CounterPattern::fill(elsewhere, datagram);
            // The position drawn may happen to be the expected one, and then the datagram still
            // continues the stream.
            in_order = in_order && elsewhere == position;
            break;
        }
        }
        // Tests the locator by itself, apart from the state of `check`: whatever position it
        // reports for these bytes, the pattern there must equal them.
        if (const auto found = CounterPattern::locate(datagram)) {
            varek::fuzz::require(CounterPattern::matches(*found, datagram), "a datagram placed where it does not match");
        }
        check.feed(datagram);
        ++fed;
        fed_bytes += datagram.size();
        position += datagram.size();
    }
    const StreamCheck::Totals& totals = check.totals();
    varek::fuzz::require(totals.datagrams + totals.empty == fed, "datagrams that were not counted once");
    varek::fuzz::require(totals.bytes == fed_bytes, "bytes that were not counted once");
    // A datagram above the limit may make even an ordered stream unclean: with a limit of 1000 and
    // a largest datagram of 1200 these two checks are skipped.
    if (in_order && (limit == 0 || totals.maxDatagram <= limit)) {
        varek::fuzz::require(check.clean(), "a stream fed in order that is not clean");
        varek::fuzz::require(totals.next == position, "a stream fed in order that ends elsewhere");
    }
    // Also reached when the loop fed nothing, so a checker without any datagram must still give a
    // summary.
    varek::fuzz::require(!check.summary(false, 0, 1.0).empty(), "an empty summary");
    return 0;
}
