/*
 * Parses command-line options that each take a string value, and prints their usage listing.
 * Options are declared first with addString, which stores them by long name; parse then overwrites
 * the values in those same entries and returns the positional arguments, and value reads the
 * outcome. Parsing stops at the first error, and values set before it stay set. A request for help
 * also ends as an error, of kind kHelpRequested, after the listing has gone to the output
 * callback.
 */
#include "support/options.h"

#include <cassert>

#include "support/quote.h"
#include "support/terminal.h"

namespace zentavo::support {
namespace {

// The kind of value shown in the usage listing; every option here holds a string.
constexpr std::string_view kValueKind = "string";

std::string needsArgument(char letter) {
  std::string letterText(1, letter);
  return "flag needs an argument: " + quoteRune(static_cast<unsigned char>(letter)) + " in -" +
         letterText;
}

Error helpRequested() { return Error("flag: help requested", ErrorKind::kHelpRequested); }

}  // namespace

OptionSet::OptionSet(std::string name, Output output)
    : name_(std::move(name)), output_(std::move(output)) {
  // An empty callback is replaced here, so parse can call output_ without testing it.
  if (!output_) output_ = [](std::string_view text) { term::err(text); };
}

void OptionSet::addString(std::string longName, char shortName, std::string defaultValue,
                          std::string usage) {
  // The default is stored twice: as the current value, which parse overwrites, and as the text the
  // usage listing shows even after parsing.
  Option option{shortName, defaultValue, std::move(usage), defaultValue};
  options_.insert_or_assign(std::move(longName), std::move(option));
}

const std::string& OptionSet::value(std::string_view longName) const {
  // Returned by reference when assert is compiled out, so it has to outlive the call.
  static const std::string kUndeclared;
  auto it = options_.find(longName);
  assert(it != options_.end() && "option not declared");
  return it != options_.end() ? it->second.value : kUndeclared;
}

OptionSet::Option* OptionSet::findShort(char c) {
  for (auto& [name, option] : options_) {
    if (option.shortName == c) return &option;
  }
  return nullptr;
}

Result<std::vector<std::string>> OptionSet::parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  rest.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool hasNext = i + 1 < args.size();
    // An empty argument and a lone "-" are positional. Parsing goes on after them, so options may
    // follow positional arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      rest.push_back(arg);
      continue;
    }

    if (arg[1] == '-') {
      if (arg.size() == 2) {
        rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      std::string_view body = std::string_view(arg).substr(2);
      // Rejects "---x" and "--=x"; body has at least one character here.
      if (body[0] == '-' || body[0] == '=') return Error("bad flag syntax: " + arg);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      // Declared options are looked up before "help" is considered, so a declared --help is an
      // ordinary option.
      auto it = options_.find(name);
      if (it == options_.end()) {
        if (name == "help") {
          output_(usage());
          return helpRequested();
        }
        return Error("unknown flag: --" + std::string(name));
      }
      if (eq != std::string_view::npos) {
        it->second.value = std::string(body.substr(eq + 1));
      } else if (hasNext) {
        // The next argument is taken even if it starts with a dash, and ++i keeps it from being
        // parsed again.
        it->second.value = args[++i];
      } else {
        return Error("flag needs an argument: --" + std::string(name));
      }
      continue;
    }

    // One dash: a short letter, its value attached, after "=", or in the next argument.
    std::string_view shorthands = std::string_view(arg).substr(1);
    // Such arguments are dropped: they are neither matched to an option nor returned.
    if (shorthands.starts_with("test.")) continue;
    char letter = shorthands[0];
    Option* option = findShort(letter);
    if (option == nullptr) {
      if (letter == 'h') {
        output_(usage());
        return helpRequested();
      }
      return Error("unknown shorthand flag: " + quoteRune(static_cast<unsigned char>(letter)) +
                   " in -" + std::string(shorthands));
    }
    // "-o=x" and "-ox" both give "x", but "-o=" is too short for this branch and gives "=".
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      option->value = std::string(shorthands.substr(2));
    } else if (shorthands.size() > 1) {
      option->value = std::string(shorthands.substr(1));
    } else if (hasNext) {
      option->value = args[++i];
    } else {
      return Error(needsArgument(letter));
    }
  }
  return rest;
}

std::string OptionSet::usage() const {
  std::vector<std::pair<std::string, const Option*>> lines;
  size_t widest = 0;
  for (const auto& [longName, option] : options_) {
    std::string left = "  -";
    left += option.shortName;
    left += ", --" + longName + " " + std::string(kValueKind);
    widest = std::max(widest, left.size());
    lines.emplace_back(std::move(left), &option);
  }

  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [left, option] : lines) {
    // Three blanks after the widest left part line every usage text up in one column.
    text += left;
    // With a widest left part of 20, one of 16 gets 7 blanks.
    text.append(widest - left.size() + 3, ' ');
    text += option->usage;
    if (!option->defaultValue.empty()) text += " (default " + quote(option->defaultValue) + ")";
    text += '\n';
  }
  return text;
}

}  // namespace zentavo::support
