#include "net/http_client.h"

#include "net/http_fetch.h"
#include "net/websocket.h"

namespace zentavo::net {

Result<HttpResponse> HTTPClient::Get(std::string_view endpoint) const {
  // Plain concatenation: nothing is added, removed or escaped between the two.
  std::string url = BaseURL + std::string(endpoint);

  HeaderSet headers;
  headers.set("Accept", "application/json");
  for (const auto& [name, values] : Headers.entries()) {
    // Each name goes out with its last value; an empty list leaves what was there.
    if (!values.empty()) headers.set(name, values.back());
  }

  FetchOptions options;
  options.maxBodyBytes = kSettingsBodyLimit;
  Result<HttpResponse> answer = httpGet(url, headers, options);
  if (answer) return answer;
  switch (answer.error().kind()) {
    case ErrorKind::kInvalidRequest:
      return Error::wrap("failed to create request", answer.error());
    case ErrorKind::kUnreadBody:
      return Error::wrap("failed to read response", answer.error());
    default:
      return Error::wrap("request failed", answer.error());
  }
}

Result<std::unique_ptr<WebSocketConnection>> HTTPClient::DialWebSocket(std::string_view wsUrl,
                                                                       const HeaderSet& extraHeaders) const {
  HeaderSet merged = Headers;
  for (const auto& [name, values] : extraHeaders.entries()) {
    for (const std::string& value : values) merged.set(name, value);
  }
  return net::DialWebSocket(wsUrl, &merged, Limits);
}

}  // namespace zentavo::net
