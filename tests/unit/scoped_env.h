#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace zentavo {

// The process's environment as std::getenv reads it; value nullptr unsets name
// (scoped_env_posix.cpp, scoped_env_win32.cpp).
void setEnvironmentVariable(const char* name, const char* value);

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

}  // namespace zentavo
