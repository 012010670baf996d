/*
 * Checks mode and GPU names against fixed sets; the exact and the loose GPU lookup both walk
 * gpuModels(), so a model added there reaches both.
 */
#include "protocol/modes.h"

#include "support/ascii.h"
#include "support/quote.h"

namespace zentavo::protocol {

Result<std::string> parseMode(std::string_view s) {
  if (s == "functional" || s == "cycle-accurate") return std::string(s);
  return Error("invalid mode " + support::quote(s) + ", allowed: functional | cycle-accurate");
}

namespace {

// g in lower case without blanks and hyphens.
std::string looseForm(std::string_view g) {
  std::string out;
  for (char c : g) {
    if (c != ' ' && c != '\t' && c != '-') out.push_back(support::asciiToLower(c));
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& gpuModels() {
  // The views point at string literals, so a returned name outlives the caller's argument.
  static const std::vector<std::string_view> kGpus = {
      "GTX TITAN X", "TITAN V", "GV100", "QV100", "RTX 2060 Super", "RTX 3070"};
  return kGpus;
}

bool isValidGPU(std::string_view g) {
  for (std::string_view name : gpuModels()) {
    if (name == g) return true;
  }
  return false;
}

std::string_view looseGpuMatch(std::string_view g) {
  const std::string wanted = looseForm(g);
  if (wanted.empty()) return {};
  for (std::string_view name : gpuModels()) {
    // Both sides are reduced alike: "rtx-2060 super" and "RTX 2060 Super" give "rtx2060super". The
    // first match wins, so loose forms must stay distinct.
    if (looseForm(name) == wanted) return name;
  }
  return {};
}

}  // namespace zentavo::protocol
