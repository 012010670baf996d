#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "net/header_set.h"
#include "net/websocket_limits.h"
#include "protocol/json_sink.h"
#include "support/error.h"

// The submission WebSocket (RFC 6455, client side). Asio, Beast and OpenSSL stay inside the
// websocket_*.cpp files: framing in websocket_frames, the opening handshake's rules in
// websocket_handshake, the I/O in websocket_connection, websocket_close and websocket_dial.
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

// Where a streamed message's text goes: each piece becomes part of the message's frames as it
// comes.
class MessageSink : public protocol::JsonSink {
 public:
  // Ok while what is appended can still go out; else the connection's failure, which the send
  // then returns. A writer that reads its text from a slow source asks between reads: nothing
  // read after a failure could go out.
  virtual Status state() = 0;
};

// Writes one message's text into the sink, in pieces; a failure ends the message unfinished.
using MessageWriter = std::function<Status(MessageSink&)>;

// An open connection. It moves text messages and knows nothing of what they hold. One thread
// may send while another receives; close() may come from any thread at any time. Whichever
// caller needs the network runs the connection's I/O on its own thread; work from the other
// caller is handed to it, so a receive that waits still answers pings and writes the other
// thread's frames.
class WebSocketConnection {
 public:
  class Impl;
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Writes text as one text message, in masked frames of at most 4096 bytes. When another
  // thread is running the I/O, the frames may still be queued when this returns; an earlier
  // write failure is returned then. A failed send fails every later send the same way. Sends
  // of different patience do not overlap.
  Status sendText(std::string_view text, SendPatience patience = SendPatience::kWatched);
  // The same with the text produced by write while the frames are written, so the message never
  // needs to be held whole. When write fails, the message is left unfinished and the connection
  // is dropped at once, without its final frame or a close frame, so the service can never take
  // the part for a whole message; that failure is returned as it is.
  Status sendStreamed(SendPatience patience, const MessageWriter& write);
  // The next text or binary message, its fragments joined. The text views the connection's
  // buffers and stays valid until the next receive; for the one thread that receives. Close
  // frames, protocol faults and a dropped connection fail with a "websocket: ..." message; once
  // a receive failed, every later one fails the same way.
  Result<std::string_view> receive();
  // The same message as bytes the caller may change in place (decode it, say) until the next
  // receive: they are the connection's own copy.
  Result<std::span<char>> receiveWritable();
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
