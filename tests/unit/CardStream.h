#pragma once

// The emulated card's stream, as the DMA tests check it: 64-bit little-endian word k holds k, so
// byte p of the stream is byte p % 8 of word p / 8.

#include <bit>
#include <cstdint>
#include <cstring>

namespace varek::test {

inline unsigned char cardStreamByte(std::uint64_t p)
{
    return static_cast<unsigned char>((p / 8) >> (8 * (p % 8)));
}

// How many of the n bytes continue the card's stream from stream position `from`: n if all do,
// else the index of the first that does not. Compares whole words where it can: the threaded tests
// check many megabytes under the thread sanitizer, where a byte-by-byte check is slow enough to
// make the consumer, not the receiver, the one that falls behind the card.
inline std::uint64_t streamPrefix(const unsigned char* bytes, std::uint64_t n, std::uint64_t from)
{
    static_assert(std::endian::native == std::endian::little, "the card's words are little-endian");
    std::uint64_t i = 0;
    for (; i < n && (from + i) % 8 != 0; ++i) {
        if (bytes[i] != cardStreamByte(from + i)) {
            return i;
        }
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, sizeof word);
        if (word != (from + i) / 8) {
            break;
        }
    }
    for (; i < n; ++i) {
        if (bytes[i] != cardStreamByte(from + i)) {
            return i;
        }
    }
    return n;
}

}  // namespace varek::test
