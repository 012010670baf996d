#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "loopback_socket.h"

namespace zentavo::testing {

// A TCP listener on 127.0.0.1 that accepts one connection on a thread of its own, reads the
// request up to its blank line and hands the connection and every byte read to serve; the
// connection is closed when serve returns. Given a TLS context, it first completes the TLS
// handshake, and serve then writes through send.
class LoopbackPeer {
 public:
  using Serve = std::function<void(LoopbackSocket conn, const std::string& request)>;

  // receiveBuffer: when not 0, the accepted connection's receive buffer size, so that a test
  // can make a slow reader without the system holding megabytes on its behalf.
  explicit LoopbackPeer(Serve serve, int receiveBuffer = 0, SSL_CTX* tls = nullptr) {
    listener_ = listenLoopback(1, &port_, receiveBuffer);
    thread_ = std::thread([this, serve = std::move(serve), tls] {
      // Waits in short steps rather than in accept, which not every system lets another
      // thread interrupt: a test that never connects still ends.
      while (!waitReadable(listener_, 50)) {
        if (stop_) return;
      }
      LoopbackSocket conn = acceptConnection(listener_);
      if (conn == kNoSocket) return;
      if (tls != nullptr) {
        ssl_ = SSL_new(tls);
        SSL_set_fd(ssl_, static_cast<int>(conn));
        if (SSL_accept(ssl_) == 1) serveRequest(conn, serve);
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
      } else {
        serveRequest(conn, serve);
      }
      closeSocket(conn);
    });
  }
  ~LoopbackPeer() {
    join();
    closeSocket(listener_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }
  // Waits until the connection has been served. Called once the client is done, so a
  // connection that has not come by then never will: the peer stops waiting for one.
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Writes all of bytes to the connection, through TLS on a TLS peer; false when it failed.
  bool send(LoopbackSocket conn, std::string_view bytes) {
    if (ssl_ == nullptr) return writeAll(conn, bytes);
    return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }

 private:
  void serveRequest(LoopbackSocket conn, const Serve& serve) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : readSome(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    serve(conn, request);
  }

  LoopbackSocket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  SSL* ssl_ = nullptr;  // the accepted connection's TLS, used on the peer's thread only
  std::thread thread_;
};

}  // namespace zentavo::testing
