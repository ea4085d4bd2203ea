#pragma once
// The test stream shared by the UDP tools and the emulated card: consecutive little-endian
// 64-bit counter words 0, 1, 2, ... seen as one byte stream. Stateless; any thread may call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace varek::tools {

class CounterPattern {
public:
    // Writes the stream bytes [position, position + out.size()) into out.
    static void fill(std::uint64_t position, std::span<std::byte> out);

    // True when data equals the stream bytes starting at position.
    static bool matches(std::uint64_t position, std::span<const std::byte> data);

    // The stream position that data was taken from, judged by its content; none when data
    // holds no whole counter word or does not match the stream anywhere.
    static std::optional<std::uint64_t> locate(std::span<const std::byte> data);
};

}  // namespace varek::tools
