/*
 * Holds fixed how an OptionSet divides a command line into option values and leftover arguments,
 * how it words its errors, and how its usage listing is laid out. parse returns the leftovers in
 * their order, while the values are read from the set afterwards by long name. The table tests
 * build a fresh RunSet for each case, so neither values nor captured text carry over. Text reaches
 * the writer in the help cases; successful parses and errors must leave it empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/options.h"

namespace zentavo::support {
namespace {

using Args = std::vector<std::string>;

// The option set of run, with the usage listing captured instead of written to stderr.
struct RunSet {
  // Declared before set, so it is built before the writer that appends to it and destroyed after
  // it.
  std::string written;
  // The lambda captures this, so a RunSet has to stay where it was built: the writer in a copy
  // would still append to the original's text.
  OptionSet set{"run", [this](std::string_view text) { written += text; }};
  RunSet() {
    set.addString("mode", 'm', "functional", "Simulation mode (functional or cycle-accurate)");
    set.addString("gpu", 'g', "GTX TITAN X", "GPU model");
  }
};

// The brackets keep empty arguments visible in a trace: {"-g", ""} shows as [-g][].
std::string join(const Args& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "]";
  return s;
}

// Options may stand between paths: in "a.cu -g GV100 b.cu -mcycle-accurate c.cu" the next argument
// goes to gpu, the text attached to -m goes to mode, and the three paths stay in order. After a
// short letter one "=" is dropped if more text follows, so "-m==" gives "=".
TEST(OptionSet, Values) {
  struct Case {
    Args args;
    std::string mode;
    std::string gpu;
    Args rest;
  } cases[] = {
      {{}, "functional", "GTX TITAN X", {}},
      {{"a.cu", "--mode", "cycle-accurate", "--gpu", "GV100"}, "cycle-accurate", "GV100", {"a.cu"}},
      {{"a.cu", "-g", "GV100", "b.cu", "-mcycle-accurate", "c.cu"}, "cycle-accurate", "GV100",
       {"a.cu", "b.cu", "c.cu"}},
      {{"-m=cycle-accurate"}, "cycle-accurate", "GTX TITAN X", {}},
      {{"--mode=cycle-accurate"}, "cycle-accurate", "GTX TITAN X", {}},
      {{"--mode="}, "", "GTX TITAN X", {}},
      {{"--mode=a=b"}, "a=b", "GTX TITAN X", {}},
      // A lone "=" after the letter is the value itself.
      {{"-m="}, "=", "GTX TITAN X", {}},
      {{"-m=="}, "=", "GTX TITAN X", {}},
      // The next argument is the value whatever it looks like.
      {{"--mode", "--gpu"}, "--gpu", "GTX TITAN X", {}},
      {{"--mode", "--", "x"}, "--", "GTX TITAN X", {"x"}},
      {{"-m", "-g", "x"}, "-g", "GTX TITAN X", {"x"}},
      {{"-g", ""}, "functional", "", {}},
      // The last value wins.
      {{"-m", "a", "--mode=b", "-mc"}, "c", "GTX TITAN X", {}},
      // "--" ends the options; "-" and "" are paths.
      {{"x", "--", "-m", "--gpu", "--"}, "functional", "GTX TITAN X", {"x", "-m", "--gpu", "--"}},
      {{"-", "", "y"}, "functional", "GTX TITAN X", {"-", "", "y"}},
      // Test-runner flags are dropped without a word.
      {{"-test.v", "a", "-test.run=X"}, "functional", "GTX TITAN X", {"a"}},
      {{"--", "-test.v"}, "functional", "GTX TITAN X", {"-test.v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    RunSet r;
    auto rest = r.set.parse(c.args);
    ASSERT_TRUE(rest.ok()) << rest.error().message();
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(r.set.value("mode"), c.mode);
    EXPECT_EQ(r.set.value("gpu"), c.gpu);
    EXPECT_EQ(r.written, "");
  }
}

// An unknown long flag is named without its value, a short one with the whole argument:
// "--colour=red" is reported as --colour, but "-xyz=1" in full. The short letter is a single byte:
// for "-\xc3\xa9" it is c3, shown as the character U+00C3 (bytes c3 83), while the argument is
// repeated unchanged.
TEST(OptionSet, Errors) {
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"--mode"}, "flag needs an argument: --mode"},
      {{"a", "--gpu"}, "flag needs an argument: --gpu"},
      {{"-m"}, "flag needs an argument: 'm' in -m"},
      {{"-g"}, "flag needs an argument: 'g' in -g"},
      {{"--mod"}, "unknown flag: --mod"},
      {{"--colour=red", "--mode"}, "unknown flag: --colour"},
      {{"--test.v"}, "unknown flag: --test.v"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-xyz=1"}, "unknown shorthand flag: 'x' in -xyz=1"},
      {{"-M"}, "unknown shorthand flag: 'M' in -M"},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"},
      {{"---mode"}, "bad flag syntax: ---mode"},
      {{"--=x"}, "bad flag syntax: --=x"},
      // Parsing stops at the first error.
      {{"-x", "--mode"}, "unknown shorthand flag: 'x' in -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    RunSet r;
    auto rest = r.set.parse(c.args);
    ASSERT_FALSE(rest.ok());
    EXPECT_EQ(rest.error().message(), c.error);
    // A help request also comes back as a failed result, so the kind is what tells it from a
    // mistake.
    EXPECT_NE(rest.error().kind(), ErrorKind::kHelpRequested);
    EXPECT_EQ(r.written, "");
  }
}

// Options are listed by name, gpu before mode although RunSet adds mode first. The descriptions
// share one column, three blanks after the longest entry.
constexpr std::string_view kRunUsage =
    "Usage of run:\n"
    "  -g, --gpu string    GPU model (default \"GTX TITAN X\")\n"
    "  -m, --mode string   Simulation mode (functional or cycle-accurate) (default \"functional\")\n";

// Help is recognised even with a value or further letters attached, and it ends the parse: in
// "-h=1 --mode" the missing argument of --mode goes unreported.
TEST(OptionSet, HelpRequestWritesUsage) {
  for (const Args& args : {Args{"--help"}, Args{"--help=no"}, Args{"a", "-h"}, Args{"-hx"},
                    Args{"-h=1", "--mode"}}) {
    SCOPED_TRACE(join(args));
    RunSet r;
    auto rest = r.set.parse(args);
    ASSERT_FALSE(rest.ok());
    EXPECT_EQ(rest.error().kind(), ErrorKind::kHelpRequested);
    EXPECT_EQ(rest.error().message(), "flag: help requested");
    EXPECT_EQ(r.written, kRunUsage);
  }
}

TEST(OptionSet, UsageListing) {
  RunSet r;
  EXPECT_EQ(r.set.usage(), kRunUsage);

  // An empty default is not shown; a single option gets three blanks.
  OptionSet cuda("cuda-version", [](std::string_view) {});
  cuda.addString("mode", 'm', "", "Simulation mode (functional or cycle-accurate)");
  EXPECT_EQ(cuda.usage(),
            "Usage of cuda-version:\n"
            "  -m, --mode string   Simulation mode (functional or cycle-accurate)\n");

  // Defaults are quoted with escapes.
  OptionSet odd("odd", [](std::string_view) {});
  odd.addString("x", 'x', "a\"b\t", "X");
  EXPECT_EQ(odd.usage(), "Usage of odd:\n  -x, --x string   X (default \"a\\\"b\\t\")\n");
}

}  // namespace
}  // namespace zentavo::support
