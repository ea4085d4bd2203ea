#pragma once
// The fixed header in front of every chunk that the ZeroMQ consumers send. A chunk is a message of
// two parts: this header (HEADER_BYTES), then the chunk's bytes, unchanged. All fields are
// little-endian:
//
//   offset  size  field
//        0     4  stream index (the stream's place in the pipeline)
//        4     4  run number
//        8     8  stream byte offset of the chunk's first byte
//       16     4  length of the chunk in bytes (the second part's size)
//       20     4  header format, FORMAT (1)
//
// The stream index comes first so that a subscriber can subscribe to one stream by its four bytes.
// A reader puts the chunks of a stream back in order by their offsets; a gap between one chunk's
// end and the next one's offset is data it did not get. Stateless; any thread may call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace varek {

struct ZmqChunkHeader {
    std::uint32_t stream = 0;
    std::uint32_t run = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;

    static constexpr std::size_t HEADER_BYTES = 24;
    static constexpr std::uint32_t FORMAT = 1;

    std::array<std::byte, HEADER_BYTES> encode() const;
    // None unless `bytes` is a header of this format, whole.
    static std::optional<ZmqChunkHeader> decode(std::span<const std::byte> bytes);
};

}  // namespace varek
