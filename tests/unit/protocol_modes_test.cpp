/*
 * Checks the two ways of naming a GPU and the parsing of a simulation mode. parseMode and
 * isValidGPU accept exact spellings only, while looseGpuMatch turns a near miss into the proper
 * model name. The defaults and the names from gpuModels() are put through the strict checks too,
 * so the lists cannot drift apart unnoticed.
 */
#include "protocol/modes.h"

#include <gtest/gtest.h>

#include <string>

namespace zentavo::protocol {
namespace {

TEST(Modes, ParseMode) {
  struct Case {
    std::string in;
    // The input as the error quotes it, escapes included: a tab appears as \t and the byte 01 as
    // \x01.
    const char* shown;  // nullptr: accepted
  } cases[] = {
      {"functional", nullptr},
      {"cycle-accurate", nullptr},
      {"Functional", R"("Functional")"},
      {"FUNCTIONAL", R"("FUNCTIONAL")"},
      {"Cycle-Accurate", R"("Cycle-Accurate")"},
      {" functional", R"(" functional")"},
      {"functional ", R"("functional ")"},
      {"", R"("")"},
      {"func", R"("func")"},
      {"cycle_accurate", R"("cycle_accurate")"},
      {"a\"b", R"("a\"b")"},
      {"a\tb", R"("a\tb")"},
      {"a\x01", R"("a\x01")"},
      {"--gpu", R"("--gpu")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> m = parseMode(c.in);
    if (!c.shown) {
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(*m, c.in);
      continue;
    }
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(),
              "invalid mode " + std::string(c.shown) + ", allowed: functional | cycle-accurate");
  }
}

TEST(Modes, EveryAllowedGPUWithBothModes) {
  for (const char* gpu : {"GTX TITAN X", "TITAN V", "GV100", "QV100", "RTX 2060 Super", "RTX 3070"}) {
    for (const char* mode : {"functional", "cycle-accurate"}) {
      SCOPED_TRACE(std::string(gpu) + " / " + mode);
      EXPECT_TRUE(isValidGPU(gpu));
      EXPECT_TRUE(parseMode(mode).ok());
    }
  }
  EXPECT_TRUE(isValidGPU(kDefaultGpu));
  EXPECT_TRUE(parseMode(kDefaultMode).ok());
}

TEST(Modes, NearMissGPUNames) {
  for (const char* gpu : {"gtx titan x", "Gtx Titan X", "RTX 2060 SUPER", "GTX-TITAN X", "RTX-3070",
                          " GV100", "GV100 ", "GV 100", "TITAN  V", "", "QV100\n", "V100"}) {
    SCOPED_TRACE(gpu);
    EXPECT_FALSE(isValidGPU(gpu));
  }
}

// Case, blanks and hyphens are ignored, then the whole name must fit: " g v 1 0 0" with its tab
// reduces to gv100 and gives GV100, but GV1000 has a digit too many. An underscore is not ignored,
// and " - " reduces to nothing, which matches no model.
TEST(Modes, LooseGpuMatch) {
  struct Case {
    std::string_view in, meant;  // meant empty: no model
  } cases[] = {
      {"gv100", "GV100"},       {"GV-100", "GV100"},         {" g v 1 0 0\t", "GV100"},
      {"titanv", "TITAN V"},    {"gtx-titan-x", "GTX TITAN X"}, {"RTX2060SUPER", "RTX 2060 Super"},
      {"rtx 3070", "RTX 3070"}, {"GV100", "GV100"},           {"GV1000", ""},
      {"H100", ""},             {"", ""},                     {" - ", ""},
      {"gv_100", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(looseGpuMatch(c.in), c.meant);
  }
  for (std::string_view name : gpuModels()) EXPECT_TRUE(isValidGPU(name)) << name;
}

}  // namespace
}  // namespace zentavo::protocol
