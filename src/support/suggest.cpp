/*
 * Picks the one candidate near enough to a mistyped word to suggest, measuring each with an edit
 * distance that ignores ASCII case and remembering whether the smallest distance is shared.
 */
#include "support/suggest.h"

#include <algorithm>
#include <limits>

#include "support/ascii.h"

namespace zentavo::support {

std::size_t editDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment over three rows: the previous two and the current one.
  const std::size_t n = b.size();
  std::vector<std::size_t> before(n + 1), previous(n + 1), current(n + 1);
  for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      bool same = asciiToLower(a[i - 1]) == asciiToLower(b[j - 1]);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
      // A swap costs one edit on top of the row two back: "ab" to "ba" gives before[0] + 1 = 1,
      // where substitutions alone give 2.
      if (i > 1 && j > 1 && asciiToLower(a[i - 1]) == asciiToLower(b[j - 2]) &&
          asciiToLower(a[i - 2]) == asciiToLower(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // After both swaps previous holds the row just filled; current holds an old row that the next
    // pass overwrites.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[n];
}

std::string_view closestWord(std::string_view word, const std::vector<std::string_view>& candidates,
                             std::size_t maxEdits) {
  std::string_view best;
  std::size_t bestEdits = std::numeric_limits<std::size_t>::max();
  bool tie = false;
  for (std::string_view candidate : candidates) {
    std::size_t edits = editDistance(word, candidate);
    // Two edits rule out a four-letter candidate (4 >= 4) but not a five-letter one.
    if (edits > maxEdits || 2 * edits >= candidate.size()) continue;
    if (edits < bestEdits) {
      best = candidate;
      bestEdits = edits;
      tie = false;
    } else if (edits == bestEdits) {
      tie = true;
    }
  }
  return tie ? std::string_view() : best;
}

}  // namespace zentavo::support
