// The only translation unit that sees Asio, Beast and the OpenSSL stream; their compiled parts
// live in beast_impl.cpp. Asio and Beast carry the bytes (TCP and TLS streams with time limits,
// the HTTP opening handshake); the RFC 6455 framing is ours, so that a message already in the
// read buffer costs no system call and no trip through the io_context, frames that are ready
// together go out in one write, and every mask key comes from OpenSSL's random source.
#include "net/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/version.hpp>
#include <boost/url/parse.hpp>

#include "net/http_client.h"
#include "protocol/json_reader.h"
#include "support/utf8.h"

namespace zentavo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Largest frame payload we send.
constexpr std::size_t kFrameSize = 4096;
// Free space offered to each socket read.
constexpr std::size_t kReadChunk = 64 * 1024;
// Encoded frames waiting beyond this make the sender wait: a fast producer of stdin lines or a
// large request cannot pile up memory while the peer reads slowly.
constexpr std::size_t kQueueLimit = 256 * 1024;
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kTlsLimit = std::chrono::seconds(10);
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// How long the answer to a close frame, or our close frame after a protocol fault, may take.
constexpr auto kCloseWriteLimit = std::chrono::seconds(1);
constexpr auto kTlsAlertLimit = std::chrono::seconds(5);
constexpr const char* kClosedText = "use of closed network connection";

enum Opcode : unsigned char { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::string sanitizeHeaderText(std::string_view s) {
  // A CR or LF would end the line early and let a value inject further header lines.
  std::string out(s);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

bool validCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// XORs n bytes from src into dst with the 4-byte key, eight bytes at a time.
void maskCopy(char* dst, const char* src, std::size_t n, const unsigned char key[4]) {
  uint64_t k8;
  unsigned char k[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&k8, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k8;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ key[i % 4]);
}

}  // namespace

// ---- pure parts ----

Result<WebSocketEndpoint> parseWebSocketURL(std::string_view wsURL, bool* malformed) {
  *malformed = false;
  auto parsed = boost::urls::parse_uri_reference(wsURL);
  if (!parsed) {
    return Error("parse \"" + std::string(wsURL) + "\": " + parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  // The port as written: Boost.URL reports non-digit ports as empty, so read it from the text.
  std::string_view hostAndPort = u.encoded_host_and_port();
  std::string_view port = hostAndPort.substr(std::min(hostAndPort.size(), u.encoded_host().size()));
  if (!port.empty()) port.remove_prefix(1);
  std::string_view path = u.encoded_path();
  if (u.has_authority() && !path.empty() && path.front() != '/') {
    // Boost.URL 1.81 ends a port at its first non-digit and takes the rest as the path.
    port = std::string_view(wsURL).substr(wsURL.find(path) - port.size());
    port = port.substr(0, port.find('/'));
    return Error("parse \"" + std::string(wsURL) + "\": invalid port \":" + std::string(port) + "\" after host");
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos ||
      (!port.empty() && std::stoul(std::string(port.substr(0, 6))) > 65535)) {
    return Error("parse \"" + std::string(wsURL) + "\": invalid port \":" + std::string(port) + "\" after host");
  }
  WebSocketEndpoint ep;
  std::string_view scheme = u.scheme();
  if (scheme == "wss") {
    ep.secure = true;
  } else if (scheme != "ws") {
    *malformed = true;
    return Error("malformed ws or wss URL");
  }
  if (u.has_userinfo() || !u.has_authority()) {
    *malformed = true;
    return Error("malformed ws or wss URL");
  }
  std::string_view host = u.encoded_host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    *malformed = true;
    return Error("malformed ws or wss URL");
  }
  ep.host = std::string(host);
  ep.port = !port.empty() ? std::string(port) : (ep.secure ? "443" : "80");
  ep.hostHeader = std::string(u.encoded_host_and_port());
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

Result<HeaderLines> handshakeHeaderLines(const WebSocketEndpoint& endpoint, const HeaderSet& headers,
                                         std::string_view key, std::string_view defaultUserAgent) {
  std::string host = endpoint.hostHeader;
  std::string userAgent(defaultUserAgent);
  HeaderLines sorted = {
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", std::string(key)},
      {"Sec-WebSocket-Version", "13"},
      {"Upgrade", "websocket"},
  };
  for (const auto& [name, values] : headers.entries()) {
    if (name == "Upgrade" || name == "Connection" || name == "Sec-Websocket-Key" ||
        name == "Sec-Websocket-Version" || name == "Sec-Websocket-Extensions") {
      return Error("websocket: duplicate header not allowed: " + name);
    }
    if (name == "Host") {
      if (!values.empty()) host = values.front();
      continue;
    }
    if (name == "User-Agent") {
      if (!values.empty()) userAgent = values.front();
      continue;
    }
    std::string wireName = name == "Sec-Websocket-Protocol" ? "Sec-WebSocket-Protocol" : name;
    for (const std::string& value : values) sorted.emplace_back(wireName, value);
  }
  // Stable: the values of one name keep their list order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  HeaderLines lines;
  lines.reserve(sorted.size() + 2);
  lines.emplace_back("Host", sanitizeHeaderText(host));
  if (!userAgent.empty()) lines.emplace_back("User-Agent", sanitizeHeaderText(userAgent));
  for (auto& [name, value] : sorted) {
    lines.emplace_back(sanitizeHeaderText(name), sanitizeHeaderText(value));
  }
  return lines;
}

std::string closeErrorMessage(int code, std::string_view reason) {
  const char* label = "";
  switch (code) {
    case 1000: label = " (normal)"; break;
    case 1001: label = " (going away)"; break;
    case 1002: label = " (protocol error)"; break;
    case 1003: label = " (unsupported data)"; break;
    case 1005: label = " (no status)"; break;
    case 1006: label = " (abnormal closure)"; break;
    case 1007: label = " (invalid payload data)"; break;
    case 1008: label = " (policy violation)"; break;
    case 1009: label = " (message too big)"; break;
    case 1010: label = " (mandatory extension missing)"; break;
    case 1011: label = " (internal server error)"; break;
    case 1015: label = " (TLS handshake error)"; break;
    default: break;
  }
  std::string msg = "websocket: close " + std::to_string(code) + label;
  if (!reason.empty()) msg.append(": ").append(reason);
  return msg;
}

void FrameChunker::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (frame_.size() == frameSize_) {
      // More bytes follow, so the held-back frame is not the last one.
      emit_(frame_, false);
      frame_.clear();
    }
    std::size_t n = std::min(bytes.size(), frameSize_ - frame_.size());
    frame_.append(bytes.data(), n);
    bytes.remove_prefix(n);
  }
}

void FrameChunker::finish() {
  emit_(frame_, true);
  frame_.clear();
}

// ---- the connection ----

// State shared by the sender, the receiver and close(), and the "driver" protocol: the thread
// that needs the network runs the io_context itself, so the common cases (a message already
// read, a frame queued while the receiver waits) cost no hand-off between threads. At most one
// thread drives at a time; the other posts its work to the io_context, which wakes the driver,
// and waits on cv_ until its result is in or the driver stops, then drives itself. Only the
// driving thread (or, with nobody driving, the one that holds the right to) touches the stream.
class WebSocketConnection::Impl {
 public:
  virtual ~Impl() = default;

  Status send(const protocol::Request& req);
  Status receive(protocol::Response& out);
  void close();

  // Bytes that arrived behind the opening handshake's response: the first frames.
  void preload(std::string_view bytes) {
    if (bytes.empty()) return;
    reserveRead(bytes.size());
    std::memcpy(rbuf_.get() + rend_, bytes.data(), bytes.size());
    rend_ += bytes.size();
  }

 protected:
  // keepAlive: what the stream borrows (the TLS context); destroyed after the stream.
  explicit Impl(std::shared_ptr<void> keepAlive) : keepAlive_(std::move(keepAlive)) {}

  // Called by the driving thread only; each ends in the matching on...() call.
  virtual void initiateRead(char* data, std::size_t size) = 0;
  virtual void initiateWrite(const char* data, std::size_t size) = 0;
  // graceful: nothing is in flight, so a TLS closing alert may be written.
  virtual void initiateClose(bool graceful) = 0;

  void onRead(const error_code& ec, std::size_t n);
  void onWrite(const error_code& ec);
  void onClosed();

  std::shared_ptr<void> keepAlive_;
  asio::io_context ioc_{1};

 private:
  template <class Done>
  bool drive(std::unique_lock<std::mutex>& lock, Done done);
  template <class Fn>
  void runOnDriver(std::unique_lock<std::mutex>& lock, Fn fn);
  void notifyWaiters() {
    if (waiters_ > 0) cv_.notify_all();
  }
  void startWrite();
  // Appends one masked frame to the write queue. Needs mu_.
  void enqueueFrame(std::unique_lock<std::mutex>& lock, Opcode opcode, bool fin, std::string_view payload);
  // Queues our close frame (code 0: none), refuses further data frames and writes it out within
  // kCloseWriteLimit.
  void sendCloseFrame(unsigned code, std::string_view reason);
  Status failRead(Error error);
  Status protocolFault(std::string_view reason);
  Status handleClose(std::string_view payload);
  // Reads more bytes so that at least `want` are buffered (receiver only).
  Status readMore(std::size_t want);
  void reserveRead(std::size_t want);

  std::mutex mu_;
  std::condition_variable cv_;
  int waiters_ = 0;
  bool driving_ = false;
  bool closed_ = false;
  bool closeDone_ = false;

  // Read side. The buffer and the message state belong to the receiving thread; the driver
  // only fills [rend_, rend_ + n) while a read it was asked for is in flight.
  std::unique_ptr<char[]> rbuf_;
  std::size_t rcap_ = 0, rbeg_ = 0, rend_ = 0;
  std::string message_;  // a fragmented message's frames so far
  bool inMessage_ = false;
  bool readPending_ = false;
  bool readDone_ = false;
  error_code readEc_;
  std::size_t readBytes_ = 0;
  std::optional<Error> readError_;

  // Write side: frames queued in pending_ go out together; inflight_ is being written.
  std::string pending_, inflight_;
  bool writing_ = false;      // a write chain is scheduled or running
  bool closeSent_ = false;    // no data frames after our close frame
  std::optional<Error> writeError_;
  unsigned char keys_[1024];  // mask keys from OpenSSL's random source, used four bytes each
  std::size_t keyPos_ = sizeof keys_;
  std::optional<asio::steady_timer> closeTimer_;
  bool closeWriteExpired_ = false;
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
    if (isEndOfStream(ec)) return failRead(Error(closeErrorMessage(1006, "unexpected EOF")));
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

Status WebSocketConnection::Impl::failRead(Error error) {
  std::lock_guard lock(mu_);
  if (!readError_) readError_ = std::move(error);
  return *readError_;
}

Status WebSocketConnection::Impl::protocolFault(std::string_view reason) {
  sendCloseFrame(1002, reason);
  return failRead(Error("websocket: " + std::string(reason)));
}

Status WebSocketConnection::Impl::handleClose(std::string_view payload) {
  unsigned code = 1005;
  std::string_view reason;
  if (payload.size() == 1) return protocolFault("invalid close frame payload");
  if (payload.size() >= 2) {
    code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
    reason = payload.substr(2);
    if (!validCloseCode(code)) return protocolFault("invalid close code");
    if (!utf8::valid(reason)) return protocolFault("invalid utf8 payload in close frame");
  }
  std::string message = closeErrorMessage(static_cast<int>(code), reason);
  // The answer carries the same code and no reason; none at all for a frame without one.
  sendCloseFrame(code == 1005 ? 0 : code, {});
  return failRead(Error(std::move(message)));
}

Status WebSocketConnection::Impl::receive(protocol::Response& out) {
  {
    std::lock_guard lock(mu_);
    if (readError_) return *readError_;
    if (closed_) return Error(kClosedText);
  }
  for (;;) {
    std::size_t want = 2;
    std::size_t avail = rend_ - rbeg_;
    if (avail >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(rbuf_.get() + rbeg_);
      bool fin = p[0] & 0x80;
      unsigned rsv = p[0] & 0x70;
      auto opcode = static_cast<Opcode>(p[0] & 0x0F);
      bool masked = p[1] & 0x80;
      uint64_t length = p[1] & 0x7F;
      std::size_t header = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (masked ? 4 : 0);
      if (rsv != 0) return protocolFault("unexpected reserved bits");
      if (masked) return protocolFault("masked frame from the server");
      switch (opcode) {
        case kClose:
        case kPing:
        case kPong:
          if (!fin) return protocolFault("control frame not final");
          if (length > 125) return protocolFault("control frame length > 125");
          break;
        case kContinuation:
          if (!inMessage_) return protocolFault("continuation frame without a message start");
          break;
        case kText:
        case kBinary:
          if (inMessage_) return protocolFault("message start inside an unfinished message");
          break;
        default:
          return protocolFault("unknown opcode " + std::to_string(opcode));
      }
      if (avail >= header) {
        if (length == 126) {
          length = uint64_t{p[2]} << 8 | p[3];
          if (length < 126) return protocolFault("frame length not in its shortest form");
        } else if (length == 127) {
          length = 0;
          for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
          if (length >> 63) return protocolFault("invalid frame length");
          if (length < 65536) return protocolFault("frame length not in its shortest form");
        }
        if (avail - header >= length) {
          std::string_view payload(rbuf_.get() + rbeg_ + header, static_cast<std::size_t>(length));
          rbeg_ += header + static_cast<std::size_t>(length);
          if (opcode == kPing) {
            std::unique_lock lock(mu_);
            if (!closeSent_ && !writeError_) {
              enqueueFrame(lock, kPong, true, payload);
              // Write it now even if the message we return next needs no more reading; a
              // thread that is driving already got the write posted.
              if (!driving_) {
                runOnDriver(lock, [this] {
                  if (ioc_.stopped()) ioc_.restart();
                  ioc_.poll();
                });
              }
            }
            continue;
          }
          if (opcode == kPong) continue;
          if (opcode == kClose) return handleClose(payload);
          if (!fin) {
            message_.append(payload);
            inMessage_ = true;
            continue;
          }
          // The message's JSON is read straight from the buffer unless it came in pieces.
          if (inMessage_) {
            message_.append(payload);
            payload = message_;
            inMessage_ = false;
          }
          Status st = protocol::readResponse(payload, out);
          message_.clear();
          return st;
        }
        if (length > SIZE_MAX - header) return protocolFault("frame too large");
        want = header + static_cast<std::size_t>(length);
      } else {
        want = header;
      }
    }
    if (Status st = readMore(want); !st) return st;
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
    enqueueFrame(lock, first ? kText : kContinuation, fin, payload);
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
  char header[14];
  std::size_t h = 0;
  header[h++] = static_cast<char>((fin ? 0x80 : 0) | opcode);
  std::size_t n = payload.size();
  if (n < 126) {
    header[h++] = static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    header[h++] = static_cast<char>(0x80 | 126);
    header[h++] = static_cast<char>(n >> 8);
    header[h++] = static_cast<char>(n & 0xFF);
  } else {
    header[h++] = static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) header[h++] = static_cast<char>((uint64_t{n} >> (8 * i)) & 0xFF);
  }
  std::memcpy(header + h, key, 4);
  h += 4;
  std::size_t at = pending_.size();
  pending_.resize(at + h + n);
  std::memcpy(pending_.data() + at, header, h);
  maskCopy(pending_.data() + at + h, payload.data(), n, key);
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

void WebSocketConnection::Impl::sendCloseFrame(unsigned code, std::string_view reason) {
  std::unique_lock lock(mu_);
  if (closeSent_ || writeError_ || closed_) return;
  std::string payload;
  if (code != 0) {
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason.substr(0, 123));
  }
  enqueueFrame(lock, kClose, true, payload);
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

namespace {

template <class Stream>
class Connection final : public WebSocketConnection::Impl {
 public:
  Connection() : Impl(nullptr), stream_(ioc_.get_executor()) {}
  explicit Connection(std::shared_ptr<ssl::context> tls) : Impl(tls), stream_(ioc_.get_executor(), *tls) {}

  Stream& stream() { return stream_; }
  asio::io_context& ioc() { return ioc_; }
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  // Runs the io_context on this thread until nothing is left to do. Only while dialing, before
  // anyone else can see the connection.
  void runAll() {
    ioc_.restart();
    ioc_.run();
  }

 private:
  void initiateRead(char* data, std::size_t size) override {
    stream_.async_read_some(asio::buffer(data, size),
                            [this](const error_code& ec, std::size_t n) { onRead(ec, n); });
  }

  void initiateWrite(const char* data, std::size_t size) override {
    asio::async_write(stream_, asio::buffer(data, size), [this](const error_code& ec, std::size_t) { onWrite(ec); });
  }

  void initiateClose(bool graceful) override {
    error_code ignored;
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      if (graceful) {
        // The TLS closing alert goes out once; SHUT_RD ends the shutdown's wait for the
        // service's answer at once.
        tcp().socket().shutdown(tcp::socket::shutdown_receive, ignored);
        tcp().expires_after(kTlsAlertLimit);
        stream_.async_shutdown([this](const error_code&) {
          error_code ignoredClose;
          tcp().socket().close(ignoredClose);
          onClosed();
        });
        return;
      }
    }
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
    onClosed();
  }

  Stream stream_;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

bool hasToken(const http::response<http::empty_body>& res, http::field field, std::string_view token) {
  auto range = res.equal_range(field);
  for (auto it = range.first; it != range.second; ++it) {
    for (auto t : http::token_list(it->value())) {
      if (beast::iequals(t, token)) return true;
    }
  }
  return false;
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string acceptValue(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

Error httpReadFailure(const error_code& ec) {
  if (isEndOfStream(ec)) return Error("unexpected EOF");
  if (ec == beast::error::timeout) return Error("opening handshake: i/o timeout");
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return Error("malformed HTTP response: " + ec.message());
  }
  return Error(ec.message());
}

// The TLS trust of decision 4: the system's roots, plus SSL_CERT_FILE / SSL_CERT_DIR when set.
std::shared_ptr<ssl::context> makeTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_load_verify_locations(native, X509_get_default_cert_file(), X509_get_default_cert_dir());
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    SSL_CTX_load_verify_locations(native, file, nullptr);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    SSL_CTX_load_verify_locations(native, nullptr, dir);
  }
  ERR_clear_error();
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Connect, TLS, opening handshake, each under its own time limit, run on the calling thread.
template <class Conn>
Status openConnection(Conn& conn, const WebSocketEndpoint& ep, const HeaderSet& headers) {
  error_code ec;
  tcp::resolver resolver(conn.ioc());
  auto endpoints = resolver.resolve(ep.host, ep.port, ec);
  if (ec) return Error("dial tcp: lookup " + ep.host + ": " + ec.message());

  std::optional<Error> failure;
  conn.tcp().expires_after(kConnectLimit);
  conn.tcp().async_connect(endpoints, [&](const error_code& e, const tcp::endpoint&) {
    if (e) {
      failure = Error("dial tcp " + ep.host + ":" + ep.port + ": " +
                      (e == beast::error::timeout ? std::string("i/o timeout") : e.message()));
    }
  });
  conn.runAll();
  if (failure) return *failure;
  error_code ignored;
  conn.tcp().socket().set_option(tcp::no_delay(true), ignored);

  if constexpr (std::is_same_v<Conn, TlsConnection>) {
    SSL* ssl = conn.stream().native_handle();
    error_code addrEc;
    asio::ip::make_address(ep.host, addrEc);
    // SNI carries host names only, never address literals.
    if (addrEc && !SSL_set_tlsext_host_name(ssl, ep.host.c_str())) return Error("tls: cannot set server name");
    conn.stream().set_verify_callback(ssl::host_name_verification(ep.host));
    conn.tcp().expires_after(kTlsLimit);
    conn.stream().async_handshake(ssl::stream_base::client, [&](const error_code& e) {
      if (e) failure = Error(e == beast::error::timeout ? std::string("tls: handshake timeout") : "tls: " + e.message());
    });
    conn.runAll();
    if (failure) return *failure;
  }

  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Error("cannot make a handshake key: random source failed");
  std::string key = base64(nonce, sizeof nonce);
  auto lines = handshakeHeaderLines(ep, headers, key, BOOST_BEAST_VERSION_STRING);
  if (!lines) return lines.error();
  http::request<http::empty_body> req{http::verb::get, ep.target, 11};
  for (const auto& [name, value] : *lines) req.insert(name, value);

  conn.tcp().expires_after(kHandshakeLimit);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  http::async_write(conn.stream(), req, [&](const error_code& e, std::size_t) {
    if (e) {
      failure = Error(e == beast::error::timeout ? std::string("opening handshake: i/o timeout") : e.message());
      return;
    }
    http::async_read_header(conn.stream(), buffer, parser, [&](const error_code& e2, std::size_t) {
      if (e2) failure = httpReadFailure(e2);
    });
  });
  conn.runAll();
  if (failure) return *failure;
  conn.tcp().expires_never();

  const auto& res = parser.get();
  if (res.result_int() != 101 || !hasToken(res, http::field::upgrade, "websocket") ||
      !hasToken(res, http::field::connection, "upgrade") ||
      res[http::field::sec_websocket_accept] != acceptValue(key)) {
    return Error("websocket: bad handshake");
  }
  // We offer no compression, so a service that selects it anyway cannot be understood.
  if (hasToken(res, http::field::sec_websocket_extensions, "permessage-deflate")) {
    return Error("websocket: invalid compression negotiation");
  }
  auto rest = buffer.data();
  conn.preload(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  return {};
}

template <class Conn, class... Args>
Result<std::unique_ptr<WebSocketConnection>> dialWith(const WebSocketEndpoint& ep, const HeaderSet& headers,
                                                      Args&&... args) {
  auto conn = std::make_unique<Conn>(std::forward<Args>(args)...);
  Status opened;
  try {
    opened = openConnection(*conn, ep, headers);
  } catch (const std::exception& e) {
    opened = Error(e.what());
  }
  if (!opened) {
    error_code ignored;
    conn->tcp().socket().close(ignored);
    return Error::wrap("WebSocket dial failed", opened.error());
  }
  return std::make_unique<WebSocketConnection>(std::move(conn));
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;
Status WebSocketConnection::send(const protocol::Request& req) { return impl_->send(req); }
Status WebSocketConnection::receive(protocol::Response& out) { return impl_->receive(out); }
void WebSocketConnection::close() { impl_->close(); }

Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(std::string_view wsURL, const HeaderSet* headers) {
  bool malformed = false;
  auto ep = parseWebSocketURL(wsURL, &malformed);
  if (!ep) {
    if (malformed) return Error::wrap("WebSocket dial failed", ep.error());
    return Error::wrap("invalid WebSocket URL", ep.error());
  }
  static const HeaderSet kNoHeaders;
  const HeaderSet& set = headers != nullptr ? *headers : kNoHeaders;
  // A forbidden header fails before anything goes out.
  if (auto lines = handshakeHeaderLines(*ep, set, "", ""); !lines) {
    return Error::wrap("WebSocket dial failed", lines.error());
  }
  if (!ep->secure) return dialWith<PlainConnection>(*ep, set);
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = makeTlsContext();
  } catch (const std::exception& e) {
    return Error::wrap("WebSocket dial failed", Error(e.what()));
  }
  return dialWith<TlsConnection>(*ep, set, std::move(ctx));
}

Result<std::unique_ptr<WebSocketConnection>> HTTPClient::DialWebSocket(std::string_view wsURL,
                                                                       const HeaderSet& extraHeaders) const {
  HeaderSet merged = Headers;
  for (const auto& [name, values] : extraHeaders.entries()) {
    for (const std::string& value : values) merged.set(name, value);
  }
  return net::DialWebSocket(wsURL, &merged);
}

}  // namespace zentavo::net
