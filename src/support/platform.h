#pragma once

#include <string_view>

// What this build runs on, named as the release assets name it.
namespace zentavo::platform {

#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#else
inline constexpr std::string_view kOS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#else
#error "unsupported processor architecture"
#endif

#if defined(_WIN32)
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr std::string_view kExeSuffix = "";
#endif

}  // namespace zentavo::platform
