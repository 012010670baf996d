// The close handshake, all of it. The service's close frame fails the receive with its code and
// reason and is answered with the same code; a protocol fault sends 1002 with the reason. Either
// way our close frame gets kCloseWriteLimit to go out and nothing follows it. A read limit
// exceeded answers 1009 instead. close() then drops the connection: the service's answer to our
// close frame is not awaited.
#include "net/websocket_connection.h"

namespace zentavo::net {

Error WebSocketConnection::Impl::handleClose(unsigned code, std::string_view reason) {
  std::string message = closeErrorMessage(static_cast<int>(code), reason);
  // The answer carries the same code and no reason; none at all for a frame without one.
  sendCloseFrame(code == 1005 ? 0 : code, {});
  return failRead(Error(std::move(message)));
}

Error WebSocketConnection::Impl::protocolFault(unsigned code, std::string_view reason) {
  sendCloseFrame(code, reason);
  return failRead(Error("websocket: " + std::string(reason)));
}

Error WebSocketConnection::Impl::failRead(Error error) {
  std::lock_guard lock(mu_);
  if (!readError_) readError_ = std::move(error);
  return *readError_;
}

void WebSocketConnection::Impl::sendCloseFrame(unsigned code, std::string_view reason) {
  std::unique_lock lock(mu_);
  if (closeSent_ || writeError_ || closed_) return;
  // Nothing follows a close frame, a waiting pong included.
  pongWaiting_ = false;
  enqueueFrame(lock, Opcode::kClose, true, closePayload(code, reason));
  closeSent_ = true;
  closeWriteExpired_ = false;
  runOnDriver(lock, [this] {
    if (!closeTimer_) closeTimer_.emplace(ioc_);
    closeTimer_->expires_after(kCloseWriteLimit);
    closeTimer_->async_wait([this](const error_code& ec) {
      if (ec) return;
      std::lock_guard inner(mu_);
      closeWriteExpired_ = true;
      notifyWaiters();
    });
  });
  drive(lock, [this] { return !writing_ || writeError_ || closed_ || closeWriteExpired_; });
  runOnDriver(lock, [this] {
    if (closeTimer_) closeTimer_->cancel();
  });
}

void WebSocketConnection::Impl::close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  dropConnection(lock, !writing_ && !readPending_);
}

void WebSocketConnection::Impl::dropConnection(std::unique_lock<std::mutex>& lock, bool graceful) {
  closed_ = true;
  runOnDriver(lock, [this, graceful] {
    if (stallTimer_) stallTimer_->cancel();
    if (keepAliveTimer_) keepAliveTimer_->cancel();
    initiateClose(graceful);
  });
  drive(lock, [this] { return closeDone_; });
  notifyWaiters();
}

void WebSocketConnection::Impl::onClosed() {
  std::lock_guard lock(mu_);
  closeDone_ = true;
  notifyWaiters();
}

}  // namespace zentavo::net
