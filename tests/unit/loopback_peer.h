#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "loopback_socket.h"

namespace zentavo {

// A TCP listener on 127.0.0.1 that accepts one connection on a thread of its own, reads the
// request up to its blank line and hands the connection and every byte read to serve; the
// connection is closed when serve returns.
class LoopbackPeer {
 public:
  using Serve = std::function<void(LoopbackSocket conn, const std::string& request)>;

  // receiveBuffer: when not 0, the accepted connection's receive buffer size, so that a test
  // can make a slow reader without the system holding megabytes on its behalf.
  explicit LoopbackPeer(Serve serve, int receiveBuffer = 0) {
    listener_ = listenLoopback(1, &port_, receiveBuffer);
    thread_ = std::thread([this, serve = std::move(serve)] {
      // Waits in short steps rather than in accept, which not every system lets another
      // thread interrupt: a test that never connects still ends.
      while (!waitReadable(listener_, 50)) {
        if (stop_) return;
      }
      LoopbackSocket conn = acceptConnection(listener_);
      if (conn == kNoSocket) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        long n = readSome(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      serve(conn, request);
      closeSocket(conn);
    });
  }
  ~LoopbackPeer() {
    stop_ = true;
    join();
    closeSocket(listener_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }
  // Waits until the connection has been served.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  LoopbackSocket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zentavo
