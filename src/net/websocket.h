#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/header_set.h"
#include "protocol/json_writer.h"
#include "protocol/messages.h"
#include "support/error.h"

// The submission WebSocket (RFC 6455, client side). Asio, Beast and OpenSSL stay inside
// websocket.cpp.
namespace zentavo::net {

// An open connection. One thread may call send() while another calls receive(); close() may
// come from any thread at any time. Whichever caller needs the network runs the connection's
// I/O on its own thread; work from the other caller is handed to it, so a receive that waits
// still answers pings and writes the other thread's frames.
class WebSocketConnection {
 public:
  class Impl;
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Writes req as one text message: its JSON text goes straight into masked frames of at most
  // 4096 bytes. When another thread is running the I/O, the frames may still be queued when
  // this returns; an earlier write failure is returned then. A failed send fails every later
  // send the same way.
  Status send(const protocol::Request& req);
  // Reads the next text or binary message into out (which should be empty). Close frames,
  // protocol faults and a dropped connection fail with a "websocket: ..." message; once a
  // receive failed, every later one fails the same way.
  Status receive(protocol::Response& out);
  // Drops the connection at once, without a close frame. Later sends and receives fail.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a connection to wsURL ("ws://" or "wss://") sending headers (may be null) in the
// opening handshake. Errors: "invalid WebSocket URL: ..." or "WebSocket dial failed: ...".
Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(std::string_view wsURL,
                                                           const HeaderSet* headers);

// The pieces below are the dialer's pure logic, exposed for tests.

struct WebSocketEndpoint {
  bool secure = false;
  std::string host;        // without brackets for IPv6 literals; used for lookup, SNI, checks
  std::string port;        // as named, or "443" / "80"
  std::string hostHeader;  // the URL's host part, with the port only when the URL names one
  std::string target;      // path (or "/") and "?query" when there is one
};

// Parses wsURL. A URL that does not parse fails with `parse "URL": reason`; one that parses
// but is not a usable ws/wss address (other scheme, user info, no host) fails with
// "malformed ws or wss URL" and sets *malformed. The caller adds the prefixes.
Result<WebSocketEndpoint> parseWebSocketURL(std::string_view wsURL, bool* malformed);

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The opening handshake's header lines, in order: Host, User-Agent (unless emptied), then the
// four protocol headers and every other entry sorted by name in byte order, one line per value.
// A protocol header in headers fails with "websocket: duplicate header not allowed: NAME".
Result<HeaderLines> handshakeHeaderLines(const WebSocketEndpoint& endpoint, const HeaderSet& headers,
                                         std::string_view key, std::string_view defaultUserAgent);

// "websocket: close CODE LABEL[: REASON]".
std::string closeErrorMessage(int code, std::string_view reason);

// Cuts a JSON text arriving in pieces into frame payloads of at most frameSize bytes. A full
// frame is held back until more bytes come, so finish() always emits the last frame with
// fin set (also for a text of exactly frameSize bytes).
class FrameChunker : public protocol::JsonSink {
 public:
  // payload is valid only during the call.
  using Emit = std::function<void(std::string_view payload, bool fin)>;
  FrameChunker(std::size_t frameSize, Emit emit) : frameSize_(frameSize), emit_(std::move(emit)) {
    frame_.reserve(frameSize_);
  }
  void append(std::string_view bytes) override;
  void finish();

 private:
  std::size_t frameSize_;
  Emit emit_;
  std::string frame_;
};

}  // namespace zentavo::net
