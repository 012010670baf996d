#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace zentavo::support {

// A named set of string options with a long name, a one-letter short name, a default and a
// usage text. Options may stand anywhere among the other arguments; "--" ends them.
// Errors are returned, never printed; only a help request writes the usage listing.
class OptionSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // output receives the usage listing on a help request; by default standard error.
  explicit OptionSet(std::string name, Output output = {});

  // shortName is the one letter after "-"; every option has one.
  void addString(std::string longName, char shortName, std::string defaultValue,
                 std::string usage);

  // Parses args, setting option values (the last one given wins). Returns the remaining
  // arguments in order, or the first error: "unknown flag: --x", "unknown shorthand flag:
  // 'x' in -x...", "flag needs an argument: --x", "flag needs an argument: 'x' in -x",
  // "bad flag syntax: ---x"; or, after writing usage() when the user asks for help ("--help",
  // "-h..."), an error of kind ErrorKind::kHelpRequested ("flag: help requested").
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

  // The current value of a declared option (its default until parse sets it); empty for a
  // name never declared.
  const std::string& value(std::string_view longName) const;

  // "Usage of <name>:" and one aligned line per option, sorted by long name.
  std::string usage() const;

 private:
  struct Option {
    char shortName;
    std::string defaultValue;
    std::string usage;
    std::string value;
  };

  Option* findShort(char c);

  std::string name_;
  Output output_;
  std::map<std::string, Option, std::less<>> options_;  // sorted by long name
};

}  // namespace zentavo::support
