#pragma once

// Small helpers shared by the fuzz harnesses: cutting the input into words and
// stopping with a message when an invariant of the code under test breaks
// (libFuzzer records the input that made it stop).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace varek::fuzz {

inline std::vector<std::string> split_words(const uint8_t* data, size_t size, char separator)
{
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<char>(data[i]) == separator) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty() || words.empty()) {
        words.push_back(word);
    }
    return words;
}

inline void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace varek::fuzz
