/*
 * Checks the edit distance and the closest-word lookup against tables of cases. Each row runs
 * under SCOPED_TRACE, so a failure names its words, and EXPECT lets the remaining rows run.
 */
#include "support/suggest.h"

#include <gtest/gtest.h>

#include <string>

namespace zentavo::support {
namespace {

TEST(EditDistance, InsertionsDeletionsSubstitutionsAndSwaps) {
  struct Case {
    std::string_view a, b;
    // Letter case costs nothing and a swap of neighbours costs one. A swapped pair is not edited
    // again, so "abc" to "ca" is 3, not the 2 of dropping "b" and swapping.
    std::size_t edits;
  } cases[] = {
      {"", "", 0},           {"run", "run", 0},          {"RUN", "run", 0},
      {"", "run", 3},        {"rn", "run", 1},           {"runn", "run", 1},
      {"ran", "run", 1},     {"lsit-gpus", "list-gpus", 1}, {"rnu", "run", 1},
      {"upgarde", "upgrade", 1}, {"cuda-verison", "cuda-version", 1},
      {"--run", "run", 2},   {"list", "list-gpus", 5},   {"ab", "ba", 1},
      {"abc", "ca", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(editDistance(c.a, c.b), c.edits);
    // The distance must not depend on the argument order.
    EXPECT_EQ(editDistance(c.b, c.a), c.edits);
  }
}

TEST(ClosestWord, OneNearWordOrNone) {
  const std::vector<std::string_view> words = {"run", "list-gpus", "cuda-version", "upgrade", "help",
                                               "--help", "-h", "version", "--version", "-v"};
  struct Case {
    // Empty when no word is to be suggested: "-x" ties between "-h" and "-v", and "--run" gets
    // nothing although "run" is two edits away.
    std::string_view word, near;
  } cases[] = {
      {"lsit-gpus", "list-gpus"}, {"RUN", "run"},   {"rnu", "run"},     {"--hlep", "--help"},
      {"versoin", "version"},     {"-V", "-v"},     {"--run", ""},      {"", ""},
      {"x", ""},                  {"-x", ""},       {"gpus", ""},       {"hepl", "help"},
      // "--version" and "version" are each one edit from "-version": no single answer.
      {"-version", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(closestWord(c.word, words, 2), c.near);
  }
}

}  // namespace
}  // namespace zentavo::support
