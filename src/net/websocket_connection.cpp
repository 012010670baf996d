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

// "60 s", or "1500 ms" for a time of the tests' that is no whole number of seconds.
std::string amountText(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string stallMessage(std::chrono::milliseconds limit) {
  return "websocket: send stalled: no progress for " + amountText(limit);
}

// The real time since anything arrived, in whole seconds (timers fire a little late).
std::string noAnswerMessage(Clock::duration silent) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(silent).count();
  return "websocket: no answer from the service for " + std::to_string((ms + 500) / 1000) + " s";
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
Result<std::string_view> WebSocketConnection::receive() {
  auto text = impl_->receive();
  if (!text) return text.error();
  return std::string_view(text->data(), text->size());
}
Result<std::span<char>> WebSocketConnection::receiveWritable() { return impl_->receive(); }
void WebSocketConnection::close() { impl_->close(); }

void WebSocketConnection::Impl::preload(std::string_view bytes) {
  if (bytes.empty()) return;
  // These bytes already arrived, so they may size the buffer.
  rcap_ = bytes.size() + kReadChunk;
  rbuf_.resize(rcap_);
  std::memcpy(rbuf_.data(), bytes.data(), bytes.size());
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
  if (rbuf_.data() && fitsFrom(rbeg_)) return;
  if (have > 0 && rbeg_ > 0) std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, have);
  rbeg_ = 0;
  rend_ = have;
  if (!rbuf_.data() || !fitsFrom(0)) {
    // Grow towards the frame and one read more, but at most to double the size: the buffer is
    // nearly full of bytes that arrived, so it never grows with a length that was only announced.
    std::size_t cap = std::max(kReadChunk, std::min(want + kReadChunk, rcap_ * 2));
    rbuf_.resize(cap);
    rcap_ = cap;
  }
}

void WebSocketConnection::Impl::trimAfterMessage() {
  if (message_.capacity() > kReadBufferKept) message_.resize(0);
  std::size_t have = rend_ - rbeg_;
  if (rcap_ <= kReadBufferKept || have > kReadChunk / 2) return;
  if (have > 0) std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, have);
  rbeg_ = 0;
  rend_ = have;
  rbuf_.resize(kReadChunk);
  rcap_ = kReadChunk;
}

Status WebSocketConnection::Impl::readMore(std::size_t want) {
  std::unique_lock lock(mu_);
  // A read the submission's peek started is still out: it becomes this one (the buffer stays
  // where it is while it is filled).
  bool adopted = readPending_;
  peeking_ = false;
  lock.unlock();
  if (!adopted) {
    try {
      reserveRead(want);
    } catch (const std::bad_alloc&) {
      return failRead(Error("websocket: out of memory for an incoming message"));
    }
  }
  lock.lock();
  if (closed_) {
    lock.unlock();
    return failRead(Error(kClosedText));
  }
  if (!adopted) startRead(lock);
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
  std::unique_lock lock(mu_);
  readPending_ = false;
  if (n > 0) {
    lastHeard_ = Clock::now();
    pingSentAt_.reset();
  }
  if (peeking_) {
    peeking_ = false;
    peekArrived(lock, ec, n);
    return;
  }
  readDone_ = true;
  readEc_ = ec;
  readBytes_ = n;
  notifyWaiters();
}

void WebSocketConnection::Impl::startPeek() {
  std::unique_lock lock(mu_);
  // Bytes already buffered (the frames that came behind the handshake) are receive()'s.
  if (readPending_ || receiving_ || closed_ || readError_ || rend_ != rbeg_) return;
  lock.unlock();
  try {
    reserveRead(kMaxFrameHeader);
  } catch (const std::bad_alloc&) {
    return;  // no watch; the submission goes out all the same
  }
  lock.lock();
  peeking_ = true;
  startRead(lock);
}

void WebSocketConnection::Impl::startRead(std::unique_lock<std::mutex>& lock) {
  readDone_ = false;
  readPending_ = true;
  lastHeard_ = Clock::now();
  char* at = rbuf_.data() + rend_;
  std::size_t room = rcap_ - rend_;
  runOnDriver(lock, [this, at, room] {
    initiateRead(at, room);
    std::lock_guard inner(mu_);
    armKeepAlive();
  });
}

void WebSocketConnection::Impl::peekArrived(std::unique_lock<std::mutex>& lock, const error_code& ec,
                                            std::size_t n) {
  // A failed read is met again by receive(); the send meets it in its own writes.
  if (ec) return;
  rend_ += n;
  for (;;) {
    std::string_view in(rbuf_.data() + rbeg_, rend_ - rbeg_);
    // A data frame (opcode below 8) is the next message: receive() reads it.
    if (!in.empty() && (static_cast<unsigned char>(in[0]) & 0x08) == 0) return;
    FrameEvent ev = decoder_.next(in);
    if (ev.kind == FrameEvent::kFault) return;  // receive() meets it and answers it
    if (ev.kind == FrameEvent::kNeedMore) {
      if (!stallMatters_ || closed_ || writeError_) return;
      lock.unlock();
      try {
        reserveRead(ev.size);
      } catch (const std::bad_alloc&) {
        return;
      }
      lock.lock();
      readDone_ = false;
      readPending_ = true;
      peeking_ = true;
      lock.unlock();
      initiateRead(rbuf_.data() + rend_, rcap_ - rend_);
      return;
    }
    rbeg_ += ev.size;
    if (ev.opcode == Opcode::kPing) {
      if (!closeSent_ && !writeError_) {
        pong_.assign(ev.payload);
        pongWaiting_ = true;
        startWriteChain();
      }
    } else if (ev.opcode == Opcode::kClose) {
      peerClose_ = PeerClose{ev.closeCode, std::string(ev.closeReason)};
      // The rest of the message is refused: nothing more of it goes out.
      pending_.clear();
      pingQueued_ = false;
      notifyWaiters();
      return;
    }
  }
}

Error WebSocketConnection::Impl::finishPeerClose() {
  std::unique_lock lock(mu_);
  PeerClose close = *peerClose_;
  stallMatters_ = false;
  lock.unlock();
  Error failure(handleClose(close.code, close.reason).message(), ErrorKind::kPeerClosed);
  lock.lock();
  writeError_ = failure;
  return failure;
}

void WebSocketConnection::Impl::appendToMessage(std::string_view payload) {
  if (message_.capacity() - messageSize_ < payload.size()) {
    // Doubling, as the bytes held arrived: the decoder has refused a message past the limit.
    message_.resize(std::max({kReadChunk, messageSize_ + payload.size(), message_.capacity() * 2}));
  }
  std::memcpy(message_.data() + messageSize_, payload.data(), payload.size());
  messageSize_ += payload.size();
}

Result<std::span<char>> WebSocketConnection::Impl::receive() {
  bool readOut = false;
  {
    std::lock_guard lock(mu_);
    if (readError_) return *readError_;
    if (closed_) return Error(kClosedText);
    receiving_ = true;
    // A read still out from the submission's peek fills the buffer: it must stay where it is.
    readOut = readPending_;
    peeking_ = false;
  }
  struct Done {
    Impl& impl;
    ~Done() {
      std::lock_guard lock(impl.mu_);
      impl.receiving_ = false;
    }
  } done{*this};
  // The previous message's views end here: its bytes may go.
  messageSize_ = 0;
  if (!readOut) trimAfterMessage();
  for (;;) {
    FrameEvent ev = decoder_.next(std::string_view(rbuf_.data() + rbeg_, rend_ - rbeg_));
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
    try {
      if (!ev.fin) {
        appendToMessage(ev.payload);
        continue;
      }
      if (ev.opcode == Opcode::kContinuation) appendToMessage(ev.payload);
    } catch (const std::bad_alloc&) {
      return failRead(Error("websocket: out of memory for an incoming message"));
    }
    // The message is viewed straight in the buffer unless it came in pieces. Both are the
    // connection's own bytes, which the caller may change until the next receive.
    std::span<char> text(const_cast<char*>(ev.payload.data()), ev.payload.size());
    if (ev.opcode == Opcode::kContinuation) text = std::span<char>(message_.data(), messageSize_);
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
  if (peerClose_) return Error(closeErrorMessage(static_cast<int>(peerClose_->code), peerClose_->reason));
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
    if (stallMatters_) {
      lastProgress_ = Clock::now();
      lastUnacked_.reset();
    }
  }
  if (patience == SendPatience::kWatched) startPeek();
  bool first = true;
  FrameChunker chunker(kSendFrameSize, [this, &first](std::string_view payload, bool fin) {
    std::unique_lock lock(mu_);
    if (writeError_ || closed_ || closeSent_ || peerClose_) return;
    enqueueFrame(lock, first ? Opcode::kText : Opcode::kContinuation, fin, payload);
    first = false;
    if (pending_.size() >= kSendQueueLimit) {
      // Bytes leave only while this thread runs the I/O: the watch counts the time it waits
      // for the service, not the time it spent producing (reading a slow file, say).
      lastProgress_ = Clock::now();
      drive(lock, [this] { return pending_.size() < kSendQueueLimit || writeError_ || closed_ || peerClose_; });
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
  auto closedByPeer = [this] {
    std::lock_guard lock(mu_);
    return peerClose_.has_value() && !writeError_;
  };
  if (Status written = write(frames); !written) {
    if (closedByPeer()) return finishPeerClose();
    abandonMessage(written.error());
    return written;
  }
  chunker.finish();
  std::unique_lock lock(mu_);
  // With nobody else running the I/O, write it out now so the caller learns the outcome.
  // Otherwise the driving thread writes it: the frames are already queued, in order.
  if (!driving_) {
    lastProgress_ = Clock::now();
    drive(lock, [this] { return !writing_ || writeError_ || closed_ || peerClose_; });
  }
  if (peerClose_ && !writeError_) {
    lock.unlock();
    return finishPeerClose();
  }
  // The watch covers this call; what is left for the driving thread, and the answers to pings
  // that follow, wait as long as the service holds back.
  if (stallMatters_) watchedSendEnd_ = Clock::now();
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
  pingQueued_ = false;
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
  pingInflight_ = pingQueued_;
  pingQueued_ = false;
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
    pingQueued_ = pingInflight_ = false;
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
  if (pingInflight_) {
    pingInflight_ = false;
    if (!pingSentAt_) pingSentAt_ = Clock::now();
  }
  writeQueued(lock);
}

void WebSocketConnection::Impl::watchSend() {
  if (stallWatched_) return;
  if (!stallTimer_) stallTimer_.emplace(ioc_);
  stallWatched_ = true;
  // Checked several times within the limit: progress is also what the system reports as
  // acknowledged between two checks.
  stallTimer_->expires_at(std::min(lastProgress_ + limits_.sendStall, Clock::now() + limits_.sendStall / 8));
  stallTimer_->async_wait([this](const error_code& ec) { onStallCheck(ec); });
}

void WebSocketConnection::Impl::onStallCheck(const error_code& ec) {
  std::unique_lock lock(mu_);
  stallWatched_ = false;
  // The timer stays armed between write chains instead of being cancelled after each; a check
  // that finds nothing being written just ends.
  if (ec || !writing_ || !stallMatters_ || writeError_ || closed_) return;
  Clock::time_point now = Clock::now();
  if (std::optional<std::uint64_t> unacked = unacknowledged()) {
    if (lastUnacked_ && *unacked < *lastUnacked_) lastProgress_ = now;
    lastUnacked_ = unacked;
  }
  if (now - lastProgress_ < limits_.sendStall) {
    watchSend();
    return;
  }
  // The service takes no bytes: fail the connection for both sides, the receive included,
  // since a service that stopped reading may well have stopped answering too.
  failConnection(lock, Error(stallMessage(limits_.sendStall)));
}

void WebSocketConnection::Impl::failConnection(std::unique_lock<std::mutex>& lock, const Error& why) {
  if (!writeError_) writeError_ = why;
  if (!readError_) readError_ = why;
  pending_.clear();
  pingQueued_ = false;
  pongWaiting_ = false;
  notifyWaiters();
  lock.unlock();
  initiateClose(false);
}

void WebSocketConnection::Impl::armKeepAlive() {
  if (keepAliveArmed_ || closed_ || readError_) return;
  if (!keepAliveTimer_) keepAliveTimer_.emplace(ioc_);
  Clock::time_point next = std::max(lastHeard_, lastPing_) + limits_.pingInterval;
  if (pingSentAt_ && !stallMatters_) {
    next = std::min(next, std::max(*pingSentAt_, watchedSendEnd_) + limits_.noAnswer);
  }
  keepAliveArmed_ = true;
  keepAliveTimer_->expires_at(std::max(next, Clock::now() + std::chrono::milliseconds(10)));
  keepAliveTimer_->async_wait([this](const error_code& ec) { onKeepAlive(ec); });
}

void WebSocketConnection::Impl::onKeepAlive(const error_code& ec) {
  std::unique_lock lock(mu_);
  keepAliveArmed_ = false;
  // Only a read that waits listens for an answer; the next read arms the timer again.
  if (ec || closed_ || readError_ || !readPending_) return;
  Clock::time_point now = Clock::now();
  // While the submission is sent, the send-stall watch judges the peer: a ping queued behind
  // a slow reader's bytes is answered late.
  if (pingSentAt_ && !stallMatters_ && now >= std::max(*pingSentAt_, watchedSendEnd_) + limits_.noAnswer) {
    failConnection(lock, Error(noAnswerMessage(now - lastHeard_)));
    return;
  }
  if (now >= std::max(lastHeard_, lastPing_) + limits_.pingInterval) {
    lastPing_ = now;
    // The pong itself is not awaited: any byte that arrives shows the peer is there.
    if (!closeSent_ && !writeError_) {
      appendFrame(Opcode::kPing, true, {});
      pingQueued_ = true;
      startWriteChain();
    }
  }
  armKeepAlive();
}

}  // namespace zentavo::net
