/*
 * Generates, checks and locates pieces of a byte stream made of 64-bit counter words. fill and
 * matches walk a range the same way: the rest of a word cut by the start, then whole words, then
 * the head of a last word. locate derives candidate positions from the data and lets matches
 * confirm them.
 */
#include "tools/CounterPattern.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

namespace varek::tools {

namespace {

constexpr std::uint64_t WORD_BYTES = 8;

std::uint64_t wordBytes(std::uint64_t index)
{
    return htole64(index);
}

}  // namespace

void CounterPattern::fill(std::uint64_t position, std::span<std::byte> out)
{
    // For position 10 and 20 bytes, word is 1 and skip 2: six bytes finish word 1, eight are word
    // 2, and six begin word 3.
    std::uint64_t word = position / WORD_BYTES;
    std::size_t skip = position % WORD_BYTES;
    std::size_t done = 0;
    if (skip != 0 && !out.empty()) {
        const std::uint64_t le = wordBytes(word);
        const std::size_t take = std::min<std::size_t>(WORD_BYTES - skip, out.size());
        std::memcpy(out.data(), reinterpret_cast<const std::byte*>(&le) + skip, take);
        done = take;
        ++word;
    }
    while (out.size() - done >= WORD_BYTES) {
        const std::uint64_t le = wordBytes(word);
        std::memcpy(out.data() + done, &le, WORD_BYTES);
        done += WORD_BYTES;
        ++word;
    }
    if (done < out.size()) {
        const std::uint64_t le = wordBytes(word);
        std::memcpy(out.data() + done, &le, out.size() - done);
    }
}

// Empty data matches at any position.
bool CounterPattern::matches(std::uint64_t position, std::span<const std::byte> data)
{
    std::uint64_t word = position / WORD_BYTES;
    std::size_t skip = position % WORD_BYTES;
    std::size_t done = 0;
    if (skip != 0 && !data.empty()) {
        const std::uint64_t le = wordBytes(word);
        const std::size_t take = std::min<std::size_t>(WORD_BYTES - skip, data.size());
        if (std::memcmp(data.data(), reinterpret_cast<const std::byte*>(&le) + skip, take) != 0) {
            return false;
        }
        done = take;
        ++word;
    }
    while (data.size() - done >= WORD_BYTES) {
        std::uint64_t got = 0;
        std::memcpy(&got, data.data() + done, WORD_BYTES);
        // Both sides are in little-endian memory order, so no conversion is needed.
        if (got != wordBytes(word)) {
            return false;
        }
        done += WORD_BYTES;
        ++word;
    }
    if (done < data.size()) {
        const std::uint64_t le = wordBytes(word);
        return std::memcmp(data.data() + done, &le, data.size() - done) == 0;
    }
    return true;
}

std::optional<std::uint64_t> CounterPattern::locate(std::span<const std::byte> data)
{
    // lead is the assumed number of bytes before the first word boundary. With lead 3 and word 2
    // read there, the data would start at 16 - 3 = 13.
    for (std::size_t lead = 0; lead < WORD_BYTES && lead + WORD_BYTES <= data.size(); ++lead) {
        std::uint64_t le = 0;
        std::memcpy(&le, data.data() + lead, WORD_BYTES);
        const std::uint64_t word = le64toh(le);
        // Skips candidates whose byte position would overflow or lie before the stream's start.
        if (word > UINT64_MAX / WORD_BYTES || word * WORD_BYTES < lead) {
            continue;
        }
        const std::uint64_t position = word * WORD_BYTES - lead;
        if (matches(position, data)) {
            return position;
        }
    }
    return std::nullopt;
}

}  // namespace varek::tools
