/*
 * Converts a chunk header between its fields and its 24 wire bytes. encode() and decode() share
 * the position constants, so both directions keep one layout, and the format number decides
 * whether decode() accepts the bytes.
 */
#include "consumers/ZmqChunkHeader.h"

namespace varek {

namespace {

// Shifting picks the bytes by value, so the host's byte order does not matter: 0x01020304 at 4
// becomes 04 03 02 01.
template <typename T>
void put(std::array<std::byte, ZmqChunkHeader::HEADER_BYTES>& out, std::size_t at, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    }
}

template <typename T>
T get(std::span<const std::byte> in, std::size_t at)
{
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Widened to T before the shift, since a 64-bit field shifts by up to 56.
        value |= static_cast<T>(std::to_integer<unsigned>(in[at + i])) << (8 * i);
    }
    return value;
}

constexpr std::size_t STREAM_AT = 0;
constexpr std::size_t RUN_AT = 4;
constexpr std::size_t OFFSET_AT = 8;
constexpr std::size_t LENGTH_AT = 16;
constexpr std::size_t FORMAT_AT = 20;

}  // namespace

std::array<std::byte, ZmqChunkHeader::HEADER_BYTES> ZmqChunkHeader::encode() const
{
    std::array<std::byte, HEADER_BYTES> out{};
    put(out, STREAM_AT, stream);
    put(out, RUN_AT, run);
    put(out, OFFSET_AT, offset);
    put(out, LENGTH_AT, length);
    put(out, FORMAT_AT, FORMAT);
    return out;
}

std::optional<ZmqChunkHeader> ZmqChunkHeader::decode(std::span<const std::byte> bytes)
{
    // The size is tested first, as get() does not check its bounds.
    if (bytes.size() != HEADER_BYTES || get<std::uint32_t>(bytes, FORMAT_AT) != FORMAT) {
        return std::nullopt;
    }
    ZmqChunkHeader header;
    header.stream = get<std::uint32_t>(bytes, STREAM_AT);
    header.run = get<std::uint32_t>(bytes, RUN_AT);
    header.offset = get<std::uint64_t>(bytes, OFFSET_AT);
    header.length = get<std::uint32_t>(bytes, LENGTH_AT);
    return header;
}

}  // namespace varek
