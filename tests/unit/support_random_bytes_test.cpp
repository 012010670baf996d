#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "support/random_bytes.h"

namespace zentavo::support {
namespace {

TEST(FillRandom, FillsTheWholeBuffer) {
  // More than one getrandom call returns (32 MiB - 1), and an odd tail: every part is written.
  std::vector<unsigned char> buf((32u << 20) + 4099, 0);
  ASSERT_TRUE(fillRandom(buf.data(), buf.size()).ok());
  constexpr std::size_t kBlock = 32;  // all zero by chance: 2^-256
  auto blockIsZero = [&buf](std::size_t at) {
    auto begin = buf.begin() + static_cast<std::ptrdiff_t>(at);
    return std::all_of(begin, begin + kBlock, [](unsigned char b) { return b == 0; });
  };
  for (std::size_t at = 0; at + kBlock <= buf.size(); at += kBlock) {
    ASSERT_FALSE(blockIsZero(at)) << "at " << at;
  }
  EXPECT_FALSE(blockIsZero(buf.size() - kBlock));  // the tail
}

TEST(FillRandom, EachCallGivesNewBytes) {
  std::array<unsigned char, 16> a{}, b{};
  ASSERT_TRUE(fillRandom(a.data(), a.size()).ok());
  ASSERT_TRUE(fillRandom(b.data(), b.size()).ok());
  EXPECT_NE(a, b);
  EXPECT_TRUE(fillRandom(nullptr, 0).ok());
}

}  // namespace
}  // namespace zentavo::support
