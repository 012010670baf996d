#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

// The simulation modes and GPU models the client accepts. Names are passed to the service
// unchanged; the client attaches no behaviour to them.
namespace zentavo::protocol {

inline constexpr std::string_view kDefaultMode = "functional";
inline constexpr std::string_view kDefaultGpu = "GTX TITAN X";
// The usage text of the --mode option, shared by every command that takes it.
inline constexpr std::string_view kModeUsage = "Simulation mode (functional or cycle-accurate)";

// The text itself when it is exactly "functional" or "cycle-accurate"; otherwise
// `invalid mode "X", allowed: functional | cycle-accurate`.
Result<std::string> parseMode(std::string_view s);

// The six GPU model names run accepts, in the order they are listed to users.
const std::vector<std::string_view>& gpuModels();

// Whether g is exactly one of gpuModels().
bool isValidGPU(std::string_view g);

// The model that g names when letter case, blanks and hyphens are set aside ("gv-100" for
// "GV100", "rtx2060super" for "RTX 2060 Super"), or an empty view.
std::string_view looseGpuMatch(std::string_view g);

}  // namespace zentavo::protocol
