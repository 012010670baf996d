#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zentavo::net {

// "x-cli-version" -> "X-Cli-Version": the first letter and every letter after a hyphen upper
// case, the rest lower case. A name holding a character that header names do not allow
// (a blank, for one) is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Whether c may appear in an HTTP token (a header name, an element of a token list).
bool isTokenChar(unsigned char c);

// Whether name is a valid header field name: one or more token characters.
bool isValidHeaderName(std::string_view name);

// Whether v may be sent as a header field value: no control character but tab, so a CR or LF
// cannot end the line early and inject further header lines.
bool isValidHeaderValue(std::string_view v);

// Header name (canonical form) -> ordered list of values.
class HeaderSet {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Replaces every value held under the canonical form of name with this one value.
  void set(std::string_view name, std::string value) {
    map_[canonicalHeaderKey(name)] = {std::move(value)};
  }
  // Stores a whole list under the canonical form of name (for tests and merges).
  void setValues(std::string_view name, std::vector<std::string> values) {
    map_[canonicalHeaderKey(name)] = std::move(values);
  }
  // Values held under the canonical form of name, or nullptr.
  const std::vector<std::string>* get(std::string_view name) const {
    auto it = map_.find(canonicalHeaderKey(name));
    return it == map_.end() ? nullptr : &it->second;
  }

  const Map& entries() const { return map_; }
  bool empty() const { return map_.empty(); }

 private:
  Map map_;
};

}  // namespace zentavo::net
