#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/header_set.h"
#include "net/http_response.h"
#include "net/websocket_limits.h"
#include "support/error.h"

namespace zentavo::net {

class WebSocketConnection;

// The one handle on the service's JSON-over-HTTP interface. Making one touches no network and
// loads no network library; the first request does.
class HTTPClient {
 public:
  // BaseURL as given (no trailing slash), no headers.
  explicit HTTPClient(std::string baseUrl) : BaseURL(std::move(baseUrl)) {}

  std::string BaseURL;
  // Sent with every request; the owner fills it.
  HeaderSet Headers;
  // What DialWebSocket's connections apply; the product's defaults unless a test build
  // shortened them.
  WebSocketLimits Limits;

  // GET BaseURL + endpoint (plain concatenation). Every status comes back as an answer; an
  // error is one of "failed to create request: ...", "request failed: ...",
  // "failed to read response: ...".
  Result<HttpResponse> Get(std::string_view endpoint) const;

  // Opens the WebSocket at wsUrl with Headers merged with extraHeaders (extra ones win).
  Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(std::string_view wsUrl,
                                                             const HeaderSet& extraHeaders) const;
};

}  // namespace zentavo::net
