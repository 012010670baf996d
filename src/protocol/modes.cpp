#include "protocol/modes.h"

#include <array>

#include "support/quote.h"

namespace zentavo::protocol {

Result<std::string> parseMode(std::string_view s) {
  if (s == "functional" || s == "cycle-accurate") return std::string(s);
  return Error("invalid mode " + support::quote(s) + ", allowed: functional | cycle-accurate");
}

bool isValidGPU(std::string_view g) {
  static constexpr std::array<std::string_view, 6> kGpus = {
      "GTX TITAN X", "TITAN V", "GV100", "QV100", "RTX 2060 Super", "RTX 3070"};
  for (std::string_view name : kGpus) {
    if (name == g) return true;
  }
  return false;
}

}  // namespace zentavo::protocol
