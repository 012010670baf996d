// The connection after the opening handshake: who runs the I/O, the read buffer and the frames
// it holds, the write queue and the send-stall watch; the close handshake is in
// websocket_close.cpp. The stream itself (TCP or TLS) is added by the dialer; this file sees
// only its three initiate...() calls.
#include "net/websocket_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "support/random_bytes.h"

namespace zentavo::net {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string stallMessage(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "websocket: send stalled: no progress for " + amount;
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;
Status WebSocketConnection::sendText(std::string_view text, SendPatience patience) {
  return impl_->send(patience, [text](MessageSink& sink) -> Status {
    sink.append(text);
    return {};
  });
}
Status WebSocketConnection::sendStreamed(SendPatience patience, const MessageWriter& write) {
  return impl_->send(patience, write);
}
Result<std::string_view> WebSocketConnection::receive() { return impl_->receive(); }
void WebSocketConnection::close() { impl_->close(); }

void WebSocketConnection::Impl::preload(std::string_view bytes) {
  if (bytes.empty()) return;
  // These bytes already arrived, so they may size the buffer.
  rcap_ = bytes.size() + kReadChunk;
  rbuf_.reset(new char[rcap_]);
  std::memcpy(rbuf_.get(), bytes.data(), bytes.size());
  rbeg_ = 0;
  rend_ = bytes.size();
}

void WebSocketConnection::Impl::reserveRead(std::size_t want) {
  std::size_t have = rend_ - rbeg_;
  std::size_t need = want - std::min(want, have);
  // A read worth a system call; and when the frame does not fit where it starts, one that
  // still brings a good part of it.
  std::size_t enough = std::min(kReadChunk / 4, need);
  auto fitsFrom = [&](std::size_t begin) {
    std::size_t room = rcap_ - begin - have;
    return room >= enough && (begin + want <= rcap_ || room >= kReadChunk / 4);
  };
  if (rbuf_ && fitsFrom(rbeg_)) return;
  if (rbuf_ && fitsFrom(0)) {
    std::memmove(rbuf_.get(), rbuf_.get() + rbeg_, have);
  } else {
    // Grow towards the frame and one read more, but at most to double the size: the buffer is
    // nearly full of bytes that arrived, so it never grows with a length that was only announced.
    std::size_t cap = std::max(kReadChunk, std::min(want + kReadChunk, rcap_ * 2));
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (have > 0) std::memcpy(bigger.get(), rbuf_.get() + rbeg_, have);
    rbuf_ = std::move(bigger);
    rcap_ = cap;
  }
  rbeg_ = 0;
  rend_ = have;
}

void WebSocketConnection::Impl::trimAfterMessage() {
  if (message_.capacity() > kReadBufferKept) std::string().swap(message_);
  std::size_t have = rend_ - rbeg_;
  if (rcap_ <= kReadBufferKept || have > kReadChunk / 2) return;
  std::unique_ptr<char[]> smaller(new char[kReadChunk]);
  if (have > 0) std::memcpy(smaller.get(), rbuf_.get() + rbeg_, have);
  rbuf_ = std::move(smaller);
  rcap_ = kReadChunk;
  rbeg_ = 0;
  rend_ = have;
}

Status WebSocketConnection::Impl::readMore(std::size_t want) {
  try {
    reserveRead(want);
  } catch (const std::bad_alloc&) {
    return failRead(Error("websocket: out of memory for an incoming message"));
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

Result<std::string_view> WebSocketConnection::Impl::receive() {
  {
    std::lock_guard lock(mu_);
    if (readError_) return *readError_;
    if (closed_) return Error(kClosedText);
  }
  // The previous message's views end here: its bytes may go.
  message_.clear();
  trimAfterMessage();
  for (;;) {
    FrameEvent ev = decoder_.next(std::string_view(rbuf_.get() + rbeg_, rend_ - rbeg_));
    if (ev.kind == FrameEvent::kNeedMore) {
      if (Status st = readMore(ev.size); !st) return st.error();
      continue;
    }
    if (ev.kind == FrameEvent::kFault) return protocolFault(ev.closeCode, ev.fault);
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
    // The message is viewed straight in the buffer unless it came in pieces.
    std::string_view text = ev.payload;
    if (ev.opcode == Opcode::kContinuation) {
      message_.append(ev.payload);
      text = message_;
    }
    // The caller may not receive again for a while: the answer to a ping goes out now.
    flushPong();
    return text;
  }
}

void WebSocketConnection::Impl::answerPing(std::string_view payload) {
  std::unique_lock lock(mu_);
  if (closeSent_ || writeError_) return;
  // One answer waits at most: a newer ping replaces an answer not yet written (RFC 6455 5.5.3),
  // so a service that pings without reading cannot fill our memory.
  pong_.assign(payload);
  pongWaiting_ = true;
  // The write starts with the next turn of the I/O: at once when another thread drives, else
  // when this receive reads more or returns (flushPong), so that a burst of pings already in
  // the buffer costs one answer, not one write each.
  startWriteChain();
}

void WebSocketConnection::Impl::flushPong() {
  std::unique_lock lock(mu_);
  if (!pongWaiting_ || driving_) return;
  runOnDriver(lock, [this] {
    if (ioc_.stopped()) ioc_.restart();
    ioc_.poll();
  });
}

Status WebSocketConnection::Impl::sendStateLocked() const {
  if (writeError_) return *writeError_;
  if (closeSent_) return Error("websocket: close sent");
  if (closed_) return Error(kClosedText);
  return {};
}

Status WebSocketConnection::Impl::sendState() {
  std::lock_guard lock(mu_);
  return sendStateLocked();
}

Status WebSocketConnection::Impl::send(SendPatience patience, const MessageWriter& write) {
  {
    std::lock_guard lock(mu_);
    if (Status state = sendStateLocked(); !state) return state;
    stallMatters_ = patience == SendPatience::kWatched;
    // The watch measures from now, not from a write chain that ended long ago.
    if (stallMatters_) lastProgress_ = Clock::now();
  }
  bool first = true;
  FrameChunker chunker(kSendFrameSize, [this, &first](std::string_view payload, bool fin) {
    std::unique_lock lock(mu_);
    if (writeError_ || closed_ || closeSent_) return;
    enqueueFrame(lock, first ? Opcode::kText : Opcode::kContinuation, fin, payload);
    first = false;
    if (pending_.size() >= kSendQueueLimit) {
      // Bytes leave only while this thread runs the I/O: the watch counts the time it waits
      // for the service, not the time it spent producing (reading a slow file, say).
      lastProgress_ = Clock::now();
      drive(lock, [this] { return pending_.size() < kSendQueueLimit || writeError_ || closed_; });
    }
  });
  // What the writer fills: the message's frames, and the connection's state between its reads.
  struct Frames final : MessageSink {
    Impl& conn;
    FrameChunker& chunker;
    Frames(Impl& c, FrameChunker& f) : conn(c), chunker(f) {}
    void append(std::string_view bytes) override { chunker.append(bytes); }
    Status state() override { return conn.sendState(); }
  } frames(*this, chunker);
  if (Status written = write(frames); !written) {
    abandonMessage(written.error());
    return written;
  }
  chunker.finish();
  std::unique_lock lock(mu_);
  // With nobody else running the I/O, write it out now so the caller learns the outcome.
  // Otherwise the driving thread writes it: the frames are already queued, in order.
  if (!driving_) {
    lastProgress_ = Clock::now();
    drive(lock, [this] { return !writing_ || writeError_ || closed_; });
  }
  // The watch covers this call; what is left for the driving thread, and the answers to pings
  // that follow, wait as long as the service holds back.
  stallMatters_ = false;
  if (writeError_) return *writeError_;
  if (closed_) return Error(kClosedText);
  return {};
}

void WebSocketConnection::Impl::abandonMessage(const Error& why) {
  std::unique_lock lock(mu_);
  // The message stays unfinished, so nothing may follow it: every later send fails.
  if (!writeError_) writeError_ = why;
  stallMatters_ = false;
  pending_.clear();
  pongWaiting_ = false;
  if (closed_) return;
  // Dropped as close() does, but never with a TLS closing alert: the end is abnormal.
  dropConnection(lock, false);
}

void WebSocketConnection::Impl::appendFrame(Opcode opcode, bool fin, std::string_view payload) {
  if (keyPos_ + 4 > sizeof keys_) {
    if (!support::fillRandom(keys_, sizeof keys_)) std::abort();  // no safe mask without randomness
    keyPos_ = 0;
  }
  appendMaskedFrame(pending_, opcode, fin, payload, keys_ + keyPos_);
  keyPos_ += 4;
}

void WebSocketConnection::Impl::enqueueFrame(std::unique_lock<std::mutex>&, Opcode opcode, bool fin,
                                             std::string_view payload) {
  appendFrame(opcode, fin, payload);
  startWriteChain();
}

void WebSocketConnection::Impl::startWriteChain() {
  if (writing_) return;
  writing_ = true;
  lastProgress_ = Clock::now();
  asio::post(ioc_, [this] { startWrite(); });
}

void WebSocketConnection::Impl::startWrite() {
  std::unique_lock lock(mu_);
  if (stallMatters_) watchSend();
  writeQueued(lock);
}

void WebSocketConnection::Impl::writeQueued(std::unique_lock<std::mutex>& lock) {
  if (pongWaiting_ && !writeError_) {
    appendFrame(Opcode::kPong, true, pong_);
    pongWaiting_ = false;
  }
  if (pending_.empty() || writeError_) {
    writing_ = false;
    notifyWaiters();
    return;
  }
  // Everything queued meanwhile goes out in one write.
  inflight_.swap(pending_);
  inflightAt_ = 0;
  notifyWaiters();
  lock.unlock();
  writeInflight();
}

void WebSocketConnection::Impl::writeInflight() {
  initiateWrite(inflight_.data() + inflightAt_, std::min(inflight_.size() - inflightAt_, kWritePiece));
}

void WebSocketConnection::Impl::onWrite(const error_code& ec, std::size_t n) {
  std::unique_lock lock(mu_);
  if (ec) {
    if (!writeError_) {
      bool closedHere = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
      writeError_ = Error(closedHere ? std::string(kClosedText) : ec.message());
    }
    inflight_.clear();
    pending_.clear();
    pongWaiting_ = false;
    writing_ = false;
    notifyWaiters();
    return;
  }
  if (n > 0) lastProgress_ = Clock::now();
  inflightAt_ += n;
  if (inflightAt_ < inflight_.size()) {
    lock.unlock();
    writeInflight();
    return;
  }
  inflight_.clear();
  writeQueued(lock);
}

void WebSocketConnection::Impl::watchSend() {
  if (stallWatched_) return;
  if (!stallTimer_) stallTimer_.emplace(ioc_);
  stallWatched_ = true;
  stallTimer_->expires_at(lastProgress_ + limits_.sendStall);
  stallTimer_->async_wait([this](const error_code& ec) { onStallCheck(ec); });
}

void WebSocketConnection::Impl::onStallCheck(const error_code& ec) {
  std::unique_lock lock(mu_);
  stallWatched_ = false;
  // The timer stays armed between write chains instead of being cancelled after each; a check
  // that finds nothing being written just ends.
  if (ec || !writing_ || !stallMatters_ || writeError_ || closed_) return;
  if (Clock::now() - lastProgress_ < limits_.sendStall) {
    watchSend();
    return;
  }
  // The service takes no bytes: fail the connection for both sides, the receive included,
  // since a service that stopped reading may well have stopped answering too.
  Error stalled(stallMessage(limits_.sendStall));
  writeError_ = stalled;
  if (!readError_) readError_ = stalled;
  pending_.clear();
  pongWaiting_ = false;
  notifyWaiters();
  lock.unlock();
  initiateClose(false);
}

}  // namespace zentavo::net
