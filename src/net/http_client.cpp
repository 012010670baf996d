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
  FetchOutcome outcome = httpGet(url, headers, options);
  switch (outcome.failure) {
    case FetchFailure::None:
      return std::move(outcome.response);
    case FetchFailure::InvalidRequest:
      return Error::wrap("failed to create request", std::move(*outcome.error));
    case FetchFailure::NoAnswer:
      return Error::wrap("request failed", std::move(*outcome.error));
    case FetchFailure::ReadBody:
      return Error::wrap("failed to read response", std::move(*outcome.error));
  }
  return Error("request failed: unknown outcome");
}

Result<std::unique_ptr<WebSocketConnection>> HTTPClient::DialWebSocket(std::string_view wsURL,
                                                                       const HeaderSet& extraHeaders) const {
  HeaderSet merged = Headers;
  for (const auto& [name, values] : extraHeaders.entries()) {
    for (const std::string& value : values) merged.set(name, value);
  }
  return net::DialWebSocket(wsURL, &merged);
}

}  // namespace zentavo::net
