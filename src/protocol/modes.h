#pragma once

#include <string>
#include <string_view>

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

// Whether g is exactly one of the six GPU model names run accepts.
bool isValidGPU(std::string_view g);

}  // namespace zentavo::protocol
