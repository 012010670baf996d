#pragma once

#include <memory>
#include <string_view>

#include "net/header_set.h"
#include "net/websocket_limits.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/messages.h"
#include "support/error.h"

// The submission WebSocket (RFC 6455, client side). Asio, Beast and OpenSSL stay inside the
// websocket_*.cpp files: framing in websocket_frames, the opening handshake's rules in
// websocket_handshake, the I/O in websocket_connection and websocket_dial.
namespace zentavo::net {

// How a send treats a service that takes no bytes.
enum class SendPatience {
  // No byte leaving for the limits' sendStall fails the connection (the submission: a service
  // that stopped reading it has stopped).
  kWatched,
  // Waits as long as the service holds back (a program's input: it may compute for an hour
  // before it reads). The sender blocks while kSendQueueLimit bytes wait; received messages
  // keep flowing meanwhile.
  kUnlimited,
};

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
  // send the same way. Sends of different patience do not overlap.
  Status send(const protocol::Request& req, SendPatience patience = SendPatience::kWatched);
  // The same with the files' contents read from contents while the frames are written, so the
  // message never needs to be held whole (protocol::writeRequest). When contents fails, the
  // message is left unfinished and the connection is dropped at once, without its final frame
  // or a close frame, so the service can never take the part for a whole request; that failure
  // is returned as it is. A connection failure meanwhile stops the reading too.
  Status send(const protocol::Request& req, SendPatience patience,
              protocol::FileContents& contents);
  // Reads the next text or binary message into out (which should be empty). Close frames,
  // protocol faults and a dropped connection fail with a "websocket: ..." message; once a
  // receive failed, every later one fails the same way.
  Status receive(protocol::Response& out);
  // The same, without copying: out's strings view the connection's buffers and stay valid
  // until the next receive. For the one thread that receives.
  Status receive(protocol::ResponseView& out);
  // Drops the connection at once, without a close frame. Later sends and receives fail.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a connection to wsUrl ("ws://" or "wss://") sending headers (may be null) in the
// opening handshake. Errors: "invalid WebSocket URL: ..." or "WebSocket dial failed: ...".
// The connection applies limits (websocket_limits.h): an incoming message larger than
// maxMessageSize fails the receive with "websocket: read limit exceeded"; a watched send that
// moves no byte for sendStall fails the connection, both directions, with
// "websocket: send stalled: ...".
Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(std::string_view wsUrl,
                                                           const HeaderSet* headers,
                                                           const WebSocketLimits& limits = {});

}  // namespace zentavo::net
