#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/header_set.h"
#include "support/error.h"

// The opening handshake's pure logic: where to connect, what the request says and how the
// answer's values are checked. The dialer (websocket_dial.cpp) puts it on the wire.
namespace zentavo::net {

struct WebSocketEndpoint {
  bool secure = false;
  std::string host;        // without brackets for IPv6 literals; used for lookup, SNI, checks
  std::string port;        // as named, or "443" / "80"
  std::string hostHeader;  // the URL's host part, with the port only when the URL names one
  std::string target;      // path (or "/") and "?query" when there is one
};

// Parses wsUrl. A URL that does not parse fails with `parse "URL": reason`; one that parses
// but is not a usable ws/wss address (other scheme, user info, no host) fails with
// "malformed ws or wss URL", of kind ErrorKind::kMalformedUrl. The caller adds the prefixes.
Result<WebSocketEndpoint> parseWebSocketUrl(std::string_view wsUrl);

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The opening handshake's header lines, in order: Host, User-Agent (unless emptied), then the
// four protocol headers and every other entry sorted by name in byte order, one line per value.
// A protocol header in headers fails with "websocket: duplicate header not allowed: NAME"; a
// name or value the HTTP client refuses fails as there: "invalid header field name NAME" or
// "invalid header field value for NAME" (NAME quoted).
Result<HeaderLines> handshakeHeaderLines(const WebSocketEndpoint& endpoint, const HeaderSet& headers,
                                         std::string_view key, std::string_view defaultUserAgent);

// A fresh Sec-WebSocket-Key: 16 random bytes from the system (support::fillRandom), in base64.
Result<std::string> newHandshakeKey();

// The Sec-WebSocket-Accept value that proves the service read key.
std::string acceptValue(std::string_view key);

// RFC 6455 4.1: the answer may select only what the request offered. The client offers no
// extension, and as subprotocols the values of its Sec-WebSocket-Protocol lines (none in a
// run). extensions and protocols are the values of the answer's Sec-WebSocket-Extensions and
// Sec-WebSocket-Protocol headers. An answer selecting permessage-deflate without both
// server_no_context_takeover and client_no_context_takeover fails with "websocket: invalid
// compression negotiation"; any other extension with "websocket: the server chose an extension the
// client did not offer: VALUE" or "... a subprotocol the client did not offer: VALUE", or
// "websocket: the server chose more than one subprotocol: VALUE" (VALUE quoted, its first
// 256 bytes shown).
Status checkServerChoices(const HeaderLines& request, const std::vector<std::string>& extensions,
                          const std::vector<std::string>& protocols);

// The line that follows "websocket: bad handshake" when the answer's status is not 101: "the
// service answered STATUS REASON: LINE", where LINE is the first line of body that is not
// blank (": LINE" left out when there is none). The reason and the line are escaped
// (support::clipServiceText), each cut after kRefusalShown bytes.
inline constexpr std::size_t kRefusalShown = 200;
std::string refusalNote(int status, std::string_view reason, std::string_view body);

// The checks of a 101 answer, in the order they are made, and the line that names the first
// that failed: "the service answered 101 REASON without \"Upgrade: websocket\"" and so on.
enum class HandshakeCheck { kUpgrade, kConnection, kAccept };
std::string failedCheckNote(std::string_view reason, HandshakeCheck check);

// Whether the comma-separated token list in a header value names token (letter case aside).
// Reading stops at the first element that is not a token, as HTTP parsers do.
bool headerHasToken(std::string_view value, std::string_view token);

}  // namespace zentavo::net
