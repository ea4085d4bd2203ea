#pragma once
// How any layer shows a piece of outside input (a client's field, a manifest's name) in a message:
// quoted, cut after a few bytes, with every byte that is not printable ASCII escaped, so that a
// hostile text can neither flood a log nor steer a terminal. Pure function, any thread.

#include <cstddef>
#include <string>

namespace varek {

// `text` in double quotes, at most `most` of its bytes, then "..." when it was cut.
std::string quoteText(const std::string& text, std::size_t most);

}  // namespace varek
