#include "net/http_client.h"

namespace zentavo::net {

class WebSocketConnection {};

Result<std::unique_ptr<WebSocketConnection>> HTTPClient::DialWebSocket(std::string_view,
                                                                       const HeaderSet&) const {
  return Error("WebSocket dial failed: not implemented yet");
}

}  // namespace zentavo::net
