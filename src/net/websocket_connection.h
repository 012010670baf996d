#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "net/websocket.h"
#include "net/websocket_frames.h"
#include "net/websocket_limits.h"

// The inside of a WebSocketConnection, shared by the connection logic
// (websocket_connection.cpp, websocket_close.cpp) and the dialer (websocket_dial.cpp), which
// adds the stream.
namespace zentavo::net {

// A byte buffer grown with realloc: the system moves a large one by remapping its pages rather
// than copying it (support/memory.h keeps large blocks mapped), so growing never holds a
// second copy of what it holds, and only the bytes used count in the process's memory.
class GrowBuffer {
 public:
  GrowBuffer() = default;
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;
  ~GrowBuffer() { std::free(data_); }
  char* data() const { return data_; }
  std::size_t capacity() const { return cap_; }
  // Keeps the first min(capacity, cap) bytes; throws std::bad_alloc when memory ran out.
  void resize(std::size_t cap) {
    if (cap == 0) {
      std::free(data_);
      data_ = nullptr;
      cap_ = 0;
      return;
    }
    void* grown = std::realloc(data_, cap);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    cap_ = cap;
  }

 private:
  char* data_ = nullptr;
  std::size_t cap_ = 0;
};

// What a use of a closed connection reports.
inline constexpr const char* kClosedText = "use of closed network connection";

// State shared by the sender, the receiver and close(), and the "driver" protocol: the thread
// that needs the network runs the io_context itself, so the common cases (a message already
// read, a frame queued while the receiver waits) cost no hand-off between threads. At most one
// thread drives at a time; the other posts its work to the io_context, which wakes the driver,
// and waits on cv_ until its result is in or the driver stops, then drives itself. Only the
// driving thread (or, with nobody driving, the one that holds the right to) touches the stream.
class WebSocketConnection::Impl {
 public:
  virtual ~Impl() = default;

  Status send(SendPatience patience, const MessageWriter& write);
  Result<std::span<char>> receive();
  void close();

  // Bytes that arrived behind the opening handshake's response: the first frames.
  void preload(std::string_view bytes);

 protected:
  using error_code = boost::system::error_code;

  // keepAlive: what the stream borrows (the TLS context); destroyed after the stream.
  Impl(std::shared_ptr<void> keepAlive, const WebSocketLimits& limits)
      : keepAlive_(std::move(keepAlive)), limits_(limits), decoder_(limits.maxMessageSize) {}

  // Called by the driving thread only; each ends in the matching on...() call. A read ends at
  // the end of the stream with asio::error::eof; a write may write only part of its bytes.
  virtual void initiateRead(char* data, std::size_t size) = 0;
  virtual void initiateWrite(const char* data, std::size_t size) = 0;
  // graceful: nothing is in flight, so a TLS closing alert may be written.
  virtual void initiateClose(bool graceful) = 0;
  // The socket's bytes not yet acknowledged by the peer, where the system tells (net/socket.h).
  virtual std::optional<std::uint64_t> unacknowledged() = 0;

  void onRead(const error_code& ec, std::size_t n);
  void onWrite(const error_code& ec, std::size_t n);
  void onClosed();

  std::shared_ptr<void> keepAlive_;
  boost::asio::io_context ioc_{1};

 private:
  template <class Done>
  bool drive(std::unique_lock<std::mutex>& lock, Done done);
  template <class Fn>
  void runOnDriver(std::unique_lock<std::mutex>& lock, Fn fn);
  void notifyWaiters() {
    if (waiters_ > 0) cv_.notify_all();
  }
  // Starts a write chain unless one is scheduled or running. Needs mu_.
  void startWriteChain();
  void startWrite();
  // Moves what is queued (and the waiting pong) into inflight_ and writes it, or ends the
  // write chain when nothing is. Needs mu_, which it releases.
  void writeQueued(std::unique_lock<std::mutex>& lock);
  void writeInflight();
  // Appends one masked frame to pending_ without starting a write. Needs mu_.
  void appendFrame(Opcode opcode, bool fin, std::string_view payload);
  // Appends one masked frame to the write queue and starts a write chain. Needs mu_.
  void enqueueFrame(std::unique_lock<std::mutex>& lock, Opcode opcode, bool fin, std::string_view payload);
  void answerPing(std::string_view payload);
  // Writes a waiting pong when no other thread runs the I/O (receiver only).
  void flushPong();
  // The failure of an earlier send, our close frame or a closed connection; else ok. The
  // Locked form is for a caller that holds mu_.
  Status sendState();
  Status sendStateLocked() const;
  // Ends a send whose request could not be written whole: the connection is dropped at once,
  // so the frames already sent never end in a final one.
  void abandonMessage(const Error& why);
  // The send-stall watch: armed while a write chain of a watched send runs, it fails the
  // connection when no byte went out for limits_.sendStall.
  void watchSend();
  void onStallCheck(const error_code& ec);
  // Fails both directions with why and drops the stream at once. Needs mu_, which it releases.
  void failConnection(std::unique_lock<std::mutex>& lock, const Error& why);

  // Keep-alive: while a read waits, a ping after limits_.pingInterval in which nothing arrived,
  // and the connection lost after limits_.noAnswer with nothing arriving since a ping went out.
  // Needs mu_; the driving thread only.
  void armKeepAlive();
  // Starts one read into the buffer's free room, with the keep-alive watch armed.
  void startRead(std::unique_lock<std::mutex>& lock);
  void onKeepAlive(const error_code& ec);

  // While the submission is sent, a read watches for the service's close frame, so that a
  // service that refuses the message ends the sending at once. Pings are answered and pongs
  // dropped on the way; a data frame is left for receive(). The sending thread is then the
  // receiving one, between receives.
  void startPeek();
  void peekArrived(std::unique_lock<std::mutex>& lock, const error_code& ec, std::size_t n);
  // The end of a send that met the service's close frame: the close is answered and its
  // failure, kind kPeerClosed, is what the send and every later receive return.
  Error finishPeerClose();

  // The close handshake (websocket_close.cpp).
  // Queues our close frame (code 0: none), refuses further data frames and writes it out within
  // kCloseWriteLimit.
  void sendCloseFrame(unsigned code, std::string_view reason);
  // Each returns the failure every later receive returns.
  Error failRead(Error error);
  Error protocolFault(unsigned code, std::string_view reason);
  Error handleClose(unsigned code, std::string_view reason);
  // Closes the stream (graceful: with a TLS closing alert) and waits until it is closed; every
  // later send and receive fails. Needs mu_, which it releases while it waits.
  void dropConnection(std::unique_lock<std::mutex>& lock, bool graceful);

  // Reads more bytes towards `want` buffered ones (receiver only).
  Status readMore(std::size_t want);
  // Makes room for the next read. The buffer grows only as far as twice the bytes held.
  void reserveRead(std::size_t want);
  // Gives back a buffer that a large message left behind, once nothing views it.
  void trimAfterMessage();

  std::mutex mu_;
  std::condition_variable cv_;
  int waiters_ = 0;
  bool driving_ = false;
  bool closed_ = false;
  bool closeDone_ = false;

  const WebSocketLimits limits_;

  // Read side. The buffer, the decoder and the message state belong to the receiving thread;
  // the driver only fills [rend_, rend_ + n) while a read it was asked for is in flight.
  GrowBuffer rbuf_;
  std::size_t rcap_ = 0, rbeg_ = 0, rend_ = 0;
  FrameDecoder decoder_;
  GrowBuffer message_;  // a fragmented message's frames so far, kept while it is viewed
  std::size_t messageSize_ = 0;
  void appendToMessage(std::string_view payload);
  bool readPending_ = false;
  bool readDone_ = false;
  bool receiving_ = false;  // receive() is under way
  bool peeking_ = false;    // the read in flight is startPeek's
  struct PeerClose {
    unsigned code;
    std::string reason;
  };
  std::optional<PeerClose> peerClose_;  // met by the peek
  error_code readEc_;
  std::size_t readBytes_ = 0;
  std::optional<Error> readError_;

  // Write side: frames queued in pending_ go out together; inflight_ is being written, from
  // inflightAt_ on. The answer to the latest ping waits in pong_ until the next write.
  std::string pending_, inflight_;
  std::size_t inflightAt_ = 0;
  std::string pong_;
  bool pongWaiting_ = false;
  bool writing_ = false;      // a write chain is scheduled or running
  bool closeSent_ = false;    // no data frames after our close frame
  std::chrono::steady_clock::time_point lastProgress_;
  std::optional<std::uint64_t> lastUnacked_;  // at the stall watch's previous check
  std::optional<boost::asio::steady_timer> stallTimer_;
  bool stallWatched_ = false;  // stallTimer_ is armed
  bool stallMatters_ = false;  // a watched send is under way
  std::optional<Error> writeError_;
  unsigned char keys_[1024];  // mask keys from the system's random source, used four bytes each
  std::size_t keyPos_ = sizeof keys_;
  std::optional<boost::asio::steady_timer> closeTimer_;
  bool closeWriteExpired_ = false;

  // Keep-alive state.
  std::chrono::steady_clock::time_point lastHeard_;  // bytes arrived, or a read started
  std::chrono::steady_clock::time_point lastPing_;   // the latest ping, or its turn
  std::chrono::steady_clock::time_point watchedSendEnd_;
  std::optional<std::chrono::steady_clock::time_point> pingSentAt_;  // first ping written since lastHeard_
  bool pingQueued_ = false;    // a ping waits in pending_
  bool pingInflight_ = false;  // a ping is in inflight_
  std::optional<boost::asio::steady_timer> keepAliveTimer_;
  bool keepAliveArmed_ = false;
};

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
    boost::asio::post(ioc_, std::move(fn));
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

}  // namespace zentavo::net
