#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"
#include "support/error.h"

// The rule by which the answers of the service's settings endpoints are judged, shared by
// list-gpus and cuda-version.
namespace zentavo::commands {

inline constexpr std::string_view kOutOfDate =
    "your CLI is out of date. Run `zentavo upgrade` to update";

// How much of an error body is shown; a hostile or broken service may send megabytes.
inline constexpr size_t kErrorBodyShown = 4096;

// 426 -> kOutOfDate (body ignored); 200 -> ok; any other status, other 2xx and 3xx included,
// -> "unexpected status N: BODY", the body cut after kErrorBodyShown bytes (with a note of
// what was left out) and its control characters escaped.
Status checkSettingsStatus(const net::HttpResponse& answer);

// GET endpoint through client, judged by checkSettingsStatus, the body of a 200 decoded by
// decode ("failed to parse response: ..." when it fails). A failed Get comes back unchanged.
template <class T>
Result<T> fetchSettings(const net::HTTPClient& client, std::string_view endpoint,
                        Result<T> (*decode)(std::string_view)) {
  Result<net::HttpResponse> answer = client.Get(endpoint);
  if (!answer) return answer.error();
  if (Status st = checkSettingsStatus(*answer); !st) return st.error();
  Result<T> decoded = decode(answer->body);
  if (!decoded) return Error::wrap("failed to parse response", decoded.error());
  return decoded;
}

}  // namespace zentavo::commands
