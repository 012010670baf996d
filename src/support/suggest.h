#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Suggestions for a mistyped word.
namespace zentavo::support {

// The number of edits that turn a into b: insertions, deletions, substitutions and swaps of
// two neighbours, ASCII letter case aside.
std::size_t editDistance(std::string_view a, std::string_view b);

// The candidate closest to word, when it is within maxEdits, fewer edits than half its own
// length (so a short word does not stand for anything), and no other candidate is as close;
// an empty view otherwise.
std::string_view closestWord(std::string_view word, const std::vector<std::string_view>& candidates,
                             std::size_t maxEdits);

}  // namespace zentavo::support
