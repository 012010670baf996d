#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "net/connect_limits.h"
#include "support/error.h"

// Every limit of the submission WebSocket, in one place. A hostile or broken service must not
// exhaust the client's memory or hold it forever while it sends; a silent run, though, is
// normal (long simulations), so nothing limits how long a receive may wait.
namespace zentavo::net {

// One incoming message, after its fragments are joined. A larger one fails the receive with
// "websocket: read limit exceeded" as soon as a frame header announces it.
inline constexpr std::size_t kMaxMessageSize = 64u << 20;

// Largest frame payload we send.
inline constexpr std::size_t kSendFrameSize = 4096;
// Encoded frames waiting beyond this make the sender wait: a fast producer of stdin lines or a
// large request cannot pile up memory while the service reads slowly, and the stdin forwarder
// reads no further ahead than this while a program has not yet read its input. Pongs do not
// queue: one answer waits at most, and a newer ping replaces it.
inline constexpr std::size_t kSendQueueLimit = 1u << 20;
// While a watched send (the submission) is written, this long in which the peer acknowledges
// no byte fails the connection. Progress is what the network accepted (the system's count of
// unacknowledged bytes going down, or a write completing), so a slow reader is no stall. Later
// sends have no limit: a program may compute for an hour before it reads.
inline constexpr std::chrono::seconds kSendStallLimit{60};
// Each write hands the stream at most this much, and the system holds at most about
// kUnsentBytesLimit unsent, so writes complete as a slow reader takes bytes and the stall watch
// sees progress rather than one long write.
inline constexpr std::size_t kWritePiece = 64u << 10;
inline constexpr std::size_t kUnsentBytesLimit = 128u << 10;

// Free space offered to each socket read. The read buffer grows with bytes that arrived, never
// with a length the service announced, and goes back to one read's size after a message that
// needed more than kReadBufferKept.
inline constexpr std::size_t kReadChunk = 64u << 10;
inline constexpr std::size_t kReadBufferKept = 1u << 20;

// Opening the connection: kConnectLimit and kTlsHandshakeLimit (net/connect_limits.h), then
// the opening handshake.
inline constexpr std::chrono::seconds kOpeningHandshakeLimit{30};
// Every address of the service's name is tried, both families in turn (RFC 8305): the next
// attempt starts when the one before has not connected within this delay, all within
// kConnectLimit.
inline constexpr std::chrono::milliseconds kConnectAttemptDelay{250};

// Keep-alive at the WebSocket level: idle proxies and load balancers close a connection that
// carries nothing for 60 s or more, so after this long in which nothing arrived a ping goes
// out, and again after every further such stretch.
inline constexpr std::chrono::seconds kPingInterval{30};
// Nothing at all arriving for this long after a ping went out: the service or the path to it
// is gone, and the connection counts as lost. A service that answers pings keeps a silent run
// alive however long it computes.
inline constexpr std::chrono::seconds kNoAnswerLimit{120};
// TCP keep-alive probes after this much quiet, and then this often, so that a host that
// vanished is noticed during a silent run.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};

// Closing: how long our close frame may take to go out, and the TLS closing alert.
inline constexpr std::chrono::seconds kCloseWriteLimit{1};
inline constexpr std::chrono::seconds kTlsAlertLimit{5};

// The limits a connection applies; tests pass smaller ones.
struct WebSocketLimits {
  std::size_t maxMessageSize = kMaxMessageSize;
  std::chrono::milliseconds sendStall = kSendStallLimit;
  std::chrono::milliseconds pingInterval = kPingInterval;
  std::chrono::milliseconds noAnswer = kNoAnswerLimit;
  std::chrono::milliseconds connectAttemptDelay = kConnectAttemptDelay;
  std::chrono::milliseconds connect = kConnectLimit;
};

// The test builds' way to shorten the time limits, so that a test need not wait minutes:
// a list such as "ping=500,noanswer=2000,stall=1500,attempt=250,connect=1500" in milliseconds. Only the
// test-hosts builds read it (ZENTAVO_TEST_TIMING); the product never does. An unknown name or
// a value that is not a positive number fails, naming it.
Status applyTestTiming(std::string_view settings, WebSocketLimits& limits);

}  // namespace zentavo::net
