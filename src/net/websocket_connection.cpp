// The connection after the opening handshake: who runs the I/O, the read buffer and the frames
// it holds, the write queue, and the close handshake. The stream itself (TCP or TLS) is added by
// the dialer; this file sees only its three initiate...() calls.
#include "net/websocket_connection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "protocol/json_reader.h"

namespace zentavo::net {
namespace {

namespace asio = boost::asio;

// Largest frame payload we send.
constexpr std::size_t kFrameSize = 4096;
// Free space offered to each socket read.
constexpr std::size_t kReadChunk = 64 * 1024;
// Encoded frames waiting beyond this make the sender wait: a fast producer of stdin lines or a
// large request cannot pile up memory while the peer reads slowly.
constexpr std::size_t kQueueLimit = 256 * 1024;
// How long the answer to a close frame, or our close frame after a protocol fault, may take.
constexpr auto kCloseWriteLimit = std::chrono::seconds(1);

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;
Status WebSocketConnection::send(const protocol::Request& req) { return impl_->send(req); }
Status WebSocketConnection::receive(protocol::Response& out) { return impl_->receive(out); }
void WebSocketConnection::close() { impl_->close(); }

template <class Done>
bool WebSocketConnection::Impl::drive(std::unique_lock<std::mutex>& lock, Done done) {
  while (!done()) {
    if (driving_) {
      ++waiters_;
      cv_.wait(lock);
      --waiters_;
      continue;
    }
    driving_ = true;
    bool stalled = false;
    while (!done() && !stalled) {
      lock.unlock();
      if (ioc_.stopped()) ioc_.restart();
      stalled = ioc_.run_one() == 0;
      lock.lock();
    }
    driving_ = false;
    notifyWaiters();
    // Nothing left that could make progress; never spin.
    if (stalled && !done()) return false;
  }
  return true;
}

template <class Fn>
void WebSocketConnection::Impl::runOnDriver(std::unique_lock<std::mutex>& lock, Fn fn) {
  if (driving_) {
    asio::post(ioc_, std::move(fn));
    return;
  }
  // Nobody runs the I/O: this thread may touch the stream itself.
  driving_ = true;
  lock.unlock();
  fn();
  lock.lock();
  driving_ = false;
  notifyWaiters();
}

void WebSocketConnection::Impl::preload(std::string_view bytes) {
  if (bytes.empty()) return;
  reserveRead(bytes.size());
  std::memcpy(rbuf_.get() + rend_, bytes.data(), bytes.size());
  rend_ += bytes.size();
}

void WebSocketConnection::Impl::reserveRead(std::size_t want) {
  // A length this size can only be a lie; refuse it before any arithmetic can overflow.
  if (want > std::numeric_limits<std::size_t>::max() / 4) throw std::bad_alloc();
  std::size_t have = rend_ - rbeg_;
  std::size_t room = rcap_ - rend_;
  // Enough space for the frame, and a read that is worth a system call.
  if (rbeg_ + want <= rcap_ && room >= std::min(kReadChunk / 4, want - std::min(want, have))) return;
  if (rcap_ >= want + kReadChunk / 4) {
    std::memmove(rbuf_.get(), rbuf_.get() + rbeg_, have);
  } else {
    std::size_t cap = std::max({want + kReadChunk, rcap_ * 2, kReadChunk});
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (have > 0) std::memcpy(bigger.get(), rbuf_.get() + rbeg_, have);
    rbuf_ = std::move(bigger);
    rcap_ = cap;
  }
  rbeg_ = 0;
  rend_ = have;
}

Status WebSocketConnection::Impl::readMore(std::size_t want) {
  try {
    reserveRead(want);
  } catch (const std::bad_alloc&) {
    return protocolFault("frame too large");
  }
  std::unique_lock lock(mu_);
  if (closed_) return failRead(Error(kClosedText));
  readDone_ = false;
  readPending_ = true;
  char* at = rbuf_.get() + rend_;
  std::size_t room = rcap_ - rend_;
  runOnDriver(lock, [this, at, room] { initiateRead(at, room); });
  bool finished = drive(lock, [this] { return readDone_; });
  error_code ec = readEc_;
  std::size_t n = readBytes_;
  lock.unlock();
  if (!finished) return failRead(Error(kClosedText));
  if (ec) {
    if (ec == asio::error::eof) return failRead(Error(closeErrorMessage(1006, "unexpected EOF")));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return failRead(Error(kClosedText));
    }
    return failRead(Error(ec.message()));
  }
  rend_ += n;
  return {};
}

void WebSocketConnection::Impl::onRead(const error_code& ec, std::size_t n) {
  std::lock_guard lock(mu_);
  readDone_ = true;
  readPending_ = false;
  readEc_ = ec;
  readBytes_ = n;
  notifyWaiters();
}

Status WebSocketConnection::Impl::receive(protocol::Response& out) {
  {
    std::lock_guard lock(mu_);
    if (readError_) return *readError_;
    if (closed_) return Error(kClosedText);
  }
  for (;;) {
    FrameEvent ev = decoder_.next(std::string_view(rbuf_.get() + rbeg_, rend_ - rbeg_));
    if (ev.kind == FrameEvent::kNeedMore) {
      if (Status st = readMore(ev.size); !st) return st;
      continue;
    }
    if (ev.kind == FrameEvent::kFault) return protocolFault(ev.fault);
    rbeg_ += ev.size;
    switch (ev.opcode) {
      case Opcode::kPing:
        answerPing(ev.payload);
        continue;
      case Opcode::kPong:
        continue;
      case Opcode::kClose:
        return handleClose(ev.closeCode, ev.closeReason);
      default:
        break;
    }
    if (!ev.fin) {
      message_.append(ev.payload);
      continue;
    }
    // The message's JSON is read straight from the buffer unless it came in pieces.
    std::string_view text = ev.payload;
    if (ev.opcode == Opcode::kContinuation) {
      message_.append(ev.payload);
      text = message_;
    }
    Status st = protocol::readResponse(text, out);
    message_.clear();
    return st;
  }
}

void WebSocketConnection::Impl::answerPing(std::string_view payload) {
  std::unique_lock lock(mu_);
  if (closeSent_ || writeError_) return;
  enqueueFrame(lock, Opcode::kPong, true, payload);
  // Write it now even if the message we return next needs no more reading; a thread that is
  // driving already got the write posted.
  if (!driving_) {
    runOnDriver(lock, [this] {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.poll();
    });
  }
}

Status WebSocketConnection::Impl::send(const protocol::Request& req) {
  {
    std::lock_guard lock(mu_);
    if (writeError_) return *writeError_;
    if (closeSent_) return Error("websocket: close sent");
    if (closed_) return Error(kClosedText);
  }
  bool first = true;
  FrameChunker chunker(kFrameSize, [this, &first](std::string_view payload, bool fin) {
    std::unique_lock lock(mu_);
    if (writeError_ || closed_ || closeSent_) return;
    enqueueFrame(lock, first ? Opcode::kText : Opcode::kContinuation, fin, payload);
    first = false;
    if (pending_.size() >= kQueueLimit) {
      drive(lock, [this] { return pending_.size() < kQueueLimit || writeError_ || closed_; });
    }
  });
  protocol::writeRequest(req, chunker);
  chunker.finish();
  std::unique_lock lock(mu_);
  // With nobody else running the I/O, write it out now so the caller learns the outcome.
  // Otherwise the driving thread writes it: the frames are already queued, in order.
  if (!driving_) drive(lock, [this] { return !writing_ || writeError_ || closed_; });
  if (writeError_) return *writeError_;
  if (closed_) return Error(kClosedText);
  return {};
}

void WebSocketConnection::Impl::enqueueFrame(std::unique_lock<std::mutex>&, Opcode opcode, bool fin,
                                             std::string_view payload) {
  if (keyPos_ + 4 > sizeof keys_) {
    if (RAND_bytes(keys_, sizeof keys_) != 1) std::abort();  // no safe mask without randomness
    keyPos_ = 0;
  }
  const unsigned char* key = keys_ + keyPos_;
  keyPos_ += 4;
  appendMaskedFrame(pending_, opcode, fin, payload, key);
  if (!writing_) {
    writing_ = true;
    asio::post(ioc_, [this] { startWrite(); });
  }
}

void WebSocketConnection::Impl::startWrite() {
  std::unique_lock lock(mu_);
  if (pending_.empty() || writeError_) {
    writing_ = false;
    notifyWaiters();
    return;
  }
  inflight_.swap(pending_);
  lock.unlock();
  initiateWrite(inflight_.data(), inflight_.size());
}

void WebSocketConnection::Impl::onWrite(const error_code& ec) {
  std::unique_lock lock(mu_);
  inflight_.clear();
  if (ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      writeError_ = Error(kClosedText);
    } else {
      writeError_ = Error(ec.message());
    }
    pending_.clear();
  }
  if (pending_.empty() || writeError_) {
    writing_ = false;
    notifyWaiters();
    return;
  }
  // Everything queued meanwhile goes out in one write.
  inflight_.swap(pending_);
  notifyWaiters();
  lock.unlock();
  initiateWrite(inflight_.data(), inflight_.size());
}

// The close handshake, all of it. The service's close frame fails the receive with its code and
// reason and is answered with the same code; a protocol fault sends 1002 with the reason. Either
// way our close frame gets kCloseWriteLimit to go out and nothing follows it. close() then drops
// the connection: the service's answer to our close frame is not awaited.

Status WebSocketConnection::Impl::handleClose(unsigned code, std::string_view reason) {
  std::string message = closeErrorMessage(static_cast<int>(code), reason);
  // The answer carries the same code and no reason; none at all for a frame without one.
  sendCloseFrame(code == 1005 ? 0 : code, {});
  return failRead(Error(std::move(message)));
}

Status WebSocketConnection::Impl::protocolFault(std::string_view reason) {
  sendCloseFrame(1002, reason);
  return failRead(Error("websocket: " + std::string(reason)));
}

Status WebSocketConnection::Impl::failRead(Error error) {
  std::lock_guard lock(mu_);
  if (!readError_) readError_ = std::move(error);
  return *readError_;
}

void WebSocketConnection::Impl::sendCloseFrame(unsigned code, std::string_view reason) {
  std::unique_lock lock(mu_);
  if (closeSent_ || writeError_ || closed_) return;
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
  closed_ = true;
  bool graceful = !writing_ && !readPending_;
  runOnDriver(lock, [this, graceful] { initiateClose(graceful); });
  drive(lock, [this] { return closeDone_; });
  notifyWaiters();
}

void WebSocketConnection::Impl::onClosed() {
  std::lock_guard lock(mu_);
  closeDone_ = true;
  notifyWaiters();
}

}  // namespace zentavo::net
