#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "test_platform.h"

namespace zentavo::testing {

// Sets an environment variable for one scope (nullopt: unset), then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setEnvironmentVariable(name, value ? value->c_str() : nullptr);
  }
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() {
    setEnvironmentVariable(name_, old_ ? old_->c_str() : nullptr);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zentavo::testing
