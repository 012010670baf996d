#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/websocket.h"
#include "net/websocket_handshake.h"
#include "loopback_peer.h"

namespace zentavo::net {
namespace {

// A service that accepts one connection, answers the opening handshake and then never reads
// again, until the test ends: what a client sees from a peer that stopped taking bytes.
class DeafPeer {
 public:
  ~DeafPeer() { stop_ = true; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(peer_.port()) + "/"; }

 private:
  std::atomic<bool> stop_{false};
  // Declared after stop_, so it is joined while stop_ still exists.
  LoopbackPeer peer_{[this](int conn, const std::string& request) {
    std::string key;
    if (auto at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
      key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + acceptValue(key) + "\r\n\r\n";
    (void)!::write(conn, answer.data(), answer.size());
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }};
};

TEST(WebSocketConnection, SendThatMakesNoProgressFailsTheConnection) {
  DeafPeer peer;
  WebSocketLimits limits;
  limits.sendStall = std::chrono::milliseconds(300);
  auto conn = DialWebSocket(peer.url(), nullptr, limits);
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  // Far more than the two sockets' buffers can hold, so the write must stop moving.
  protocol::Request req;
  req.Action = "stdin";
  req.Stdin.assign(64u << 20, 'a');
  auto start = std::chrono::steady_clock::now();
  Status sent = (*conn)->send(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "websocket: send stalled: no progress for 300 ms");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(20));

  // The receive fails the same way instead of waiting for a service that stopped.
  protocol::Response resp;
  Status got = (*conn)->receive(resp);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "websocket: send stalled: no progress for 300 ms");
  EXPECT_FALSE((*conn)->send(req).ok());
  (*conn)->close();
}

}  // namespace
}  // namespace zentavo::net
