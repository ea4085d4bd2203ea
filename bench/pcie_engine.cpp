// vorqi-bench-pcie-engine: the baseline of bench/pcie_dma.sh. The emulated card writes its stream
// into a contiguous segment with nobody reading it: a loop only hands the space back as soon as the
// card has written it, so the figure is what the card emulation itself can move.
//   vorqi-bench-pcie-engine [seconds]   (run with the emulator preloaded)
// Prints "engine <bytes> bytes in <seconds> s: <MB/s> MB/s".

#include "ring/ContiguousSegment.h"
#include "card/TavlorCard.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

namespace {

// vorqi's default ring: the card's first lap over fresh pages costs the same here as there.
constexpr std::uint64_t RING = 1ULL << 30;
constexpr unsigned DESCRIPTOR = 0;
constexpr unsigned LOCKS = 0x00010001;

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const std::unique_ptr<varek::ContiguousSegment> segment =
        varek::ContiguousSegment::allocate(RING, "VarekReceiver0");
    if (!segment) {
        std::cerr << "vorqi-bench-pcie-engine: no contiguous memory (is the emulator preloaded?)" << std::endl;
        return 2;
    }
    // vorqi fills its ring once before the card writes: every page is touched here too.
    segment->fill(0xFF);
    const std::uint64_t start = segment->physicalStart();
    const std::uint64_t end = start + RING;
    TavlorCard card;
    try {
        card.card_open(0, LOCKS, false);
        card.dma_to_host(DESCRIPTOR, start, RING, 1);
    } catch (const TavlorException& e) {
        std::cerr << "vorqi-bench-pcie-engine: " << e.what() << std::endl;
        return 2;
    }
    const auto begin = std::chrono::steady_clock::now();
    const auto until = begin + std::chrono::duration<double>(seconds);
    std::uint64_t last = start;
    std::uint64_t bytes = 0;
    while (std::chrono::steady_clock::now() < until) {
        const std::uint64_t fw = card.dma_get_fw_ptr(DESCRIPTOR);
        if (fw < start || fw > end || fw == last) {
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
            continue;
        }
        bytes += fw >= last ? fw - last : (end - last) + (fw - start);
        last = fw;
        card.dma_set_ptr(DESCRIPTOR, fw == end ? start : fw);
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    card.dma_stop(DESCRIPTOR);
    card.card_close();
    std::printf("engine %llu bytes in %.2f s: %.1f MB/s\n", static_cast<unsigned long long>(bytes), elapsed,
                static_cast<double>(bytes) / elapsed / 1e6);
    return 0;
}
