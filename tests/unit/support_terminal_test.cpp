/*
 * Pins when colour is used, which pipe names count as Cygwin or MSYS terminals, and the escape
 * sequences around coloured text. The decision takes its inputs as arguments, so its table needs
 * no real environment or console.
 */
#include <gtest/gtest.h>

#include "support/terminal.h"

namespace zentavo::support::term {
namespace {

TEST(Colour, DecisionTable) {
  struct Case {
    // Null means unset, and an empty string acts the same. Both "1" and "0" turn colour off.
    const char* noColor;
    // Only the exact "dumb" turns colour off; "Dumb" and "dumb " do not.
    const char* term;
    bool console;
    bool want;
  } cases[] = {
      {nullptr, nullptr, true, true},   {nullptr, "xterm", true, true},
      {nullptr, "xterm", false, false}, {"", "xterm", true, true},
      {"1", "xterm", true, false},      {"0", nullptr, true, false},
      {nullptr, "dumb", true, false},   {nullptr, "Dumb", true, true},
      {nullptr, "dumb ", true, true},
  };
  for (const Case& c : cases) {
    // Null is replaced first, because a std::string cannot be built from it.
    SCOPED_TRACE(std::string(c.noColor ? c.noColor : "<unset>") + "/" + (c.term ? c.term : "<unset>"));
    EXPECT_EQ(decideColour(c.noColor, c.term, c.console), c.want);
  }
}

TEST(Colour, CygwinPipeNames) {
  struct Case {
    // A device path may precede the prefix and more text may follow "master", but the part between
    // "msys-" and "-pty" must not be empty.
    const char* name;
    bool want;
  } cases[] = {
      {"\\msys-1888ae32e00d56aa-pty0-to-master", true},
      {"\\cygwin-e022582115c10879-pty4-from-master", true},
      {"\\Device\\NamedPipe\\msys-1888ae32e00d56aa-pty0-to-master", true},
      {"\\Device\\NamedPipe\\cygwin-x-pty12-from-master-extra", true},
      {"\\msys--pty0-to-master", false},
      {"\\msys-1888-tty0-to-master", false},
      {"\\msys-1888-pty0-into-master", false},
      {"\\msys-1888-pty0-to-slave", false},
      {"\\msys-1888-pty0-to", false},
      {"\\mintty-1888-pty0-to-master", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isCygwinPtyPipeName(c.name), c.want);
  }
}

TEST(Colour, SpansWrapTextUnchanged) {
  setColourEnabled(true);
  // The "%d" must come through as plain text, not be read as a format.
  EXPECT_EQ(red("100%d"), "\x1b[31m100%d\x1b[0m");
  EXPECT_EQ(cyan(""), "\x1b[36m\x1b[0m");
  EXPECT_EQ(green("ok"), "\x1b[32mok\x1b[0m");
  // The switch is shared state, so the test also leaves colour off.
  setColourEnabled(false);
  EXPECT_EQ(red("100%d"), "100%d");
  EXPECT_EQ(cyan(""), "");
}

}  // namespace
}  // namespace zentavo::support::term
