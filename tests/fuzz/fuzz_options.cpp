// Any command line (arguments split at NUL bytes): parsing never crashes, and every outcome
// is one of the fixed forms: remaining arguments, or an error from the fixed list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "support/options.h"

using namespace zentavo;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  std::string usage;
  support::OptionSet set("run", [&](std::string_view text) { usage.append(text); });
  set.addString("mode", 'm', "functional", "Simulation mode (functional or cycle-accurate)");
  set.addString("gpu", 'g', "GTX TITAN X", "GPU model");
  auto parsed = set.parse(args);
  if (parsed.ok()) {
    FUZZ_CHECK(parsed->size() <= args.size());
    FUZZ_CHECK(usage.empty());
    return 0;
  }
  const std::string& msg = parsed.error().message();
  if (parsed.error().kind() == ErrorKind::kHelpRequested) {
    FUZZ_CHECK(usage == set.usage());
    return 0;
  }
  FUZZ_CHECK(usage.empty());
  FUZZ_CHECK(startsWith(msg, "unknown flag: --") || startsWith(msg, "unknown shorthand flag: '") ||
             startsWith(msg, "flag needs an argument: ") || startsWith(msg, "bad flag syntax: "));
  return 0;
}
