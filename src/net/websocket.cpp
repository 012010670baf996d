// The only translation unit that sees Beast, Asio and the OpenSSL stream. Their compiled parts
// live in beast_impl.cpp (separate compilation keeps this unit's build time down).
#include "net/websocket.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/http_client.h"
#include "protocol/json_reader.h"

namespace zentavo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using beast::error_code;

// Largest frame payload we send, and the socket buffers of Beast's stream.
constexpr std::size_t kFrameSize = 4096;
// Encoded frames queued beyond this make the sender wait: a fast producer of stdin lines or a
// large request cannot pile up memory while the peer reads slowly.
constexpr std::size_t kQueueLimit = 256 * 1024;
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kTlsLimit = std::chrono::seconds(10);
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// After the service's close frame Beast waits for the service to drop TCP; we wait this long.
constexpr auto kCloseWait = std::chrono::seconds(1);
constexpr auto kTlsAlertLimit = std::chrono::seconds(5);
constexpr const char* kClosedText = "use of closed network connection";

std::string sanitizeHeaderText(std::string_view s) {
  // A CR or LF would end the line early and let a value inject further header lines.
  std::string out(s);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Short texts for the frames Beast refuses; the user sees them after "websocket: ".
std::string protocolErrorText(const error_code& ec) {
  switch (static_cast<websocket::error>(ec.value())) {
    case websocket::error::bad_opcode: return "unknown opcode";
    case websocket::error::bad_data_frame: return "data frame inside an unfinished message";
    case websocket::error::bad_continuation: return "continuation frame without a message start";
    case websocket::error::bad_reserved_bits: return "unexpected reserved bits";
    case websocket::error::bad_control_fragment: return "fragmented control frame";
    case websocket::error::bad_control_size: return "control frame payload too long";
    case websocket::error::bad_unmasked_frame: return "unmasked frame";
    case websocket::error::bad_masked_frame: return "masked frame from the server";
    case websocket::error::bad_size: return "frame length not in its shortest form";
    case websocket::error::bad_frame_payload: return "invalid UTF-8 in text message";
    case websocket::error::bad_close_code: return "invalid close code";
    case websocket::error::bad_close_size: return "invalid close frame size";
    case websocket::error::bad_close_payload: return "invalid UTF-8 in close reason";
    case websocket::error::message_too_big: return "message too big";
    default: return ec.message();
  }
}

bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

struct Frame {
  std::string payload;
  bool fin;
};

}  // namespace

// ---- pure parts ----

Result<WebSocketEndpoint> parseWebSocketURL(std::string_view wsURL, bool* malformed) {
  *malformed = false;
  auto parsed = boost::urls::parse_uri_reference(wsURL);
  if (!parsed) {
    return Error("parse \"" + std::string(wsURL) + "\": " + parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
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
  ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (ep.secure ? "443" : "80");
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
      emit_(std::move(frame_), false);
      frame_.clear();
      frame_.reserve(frameSize_);
    }
    std::size_t n = std::min(bytes.size(), frameSize_ - frame_.size());
    frame_.append(bytes.data(), n);
    bytes.remove_prefix(n);
  }
}

void FrameChunker::finish() {
  emit_(std::move(frame_), true);
  frame_.clear();
}

// ---- the connection ----

// State shared by the sender, the receiver and close(), and the "driver" protocol: the thread
// that needs the network runs the io_context itself (no hand-off per message). At most one
// thread drives at a time; the other posts its work to the io_context, which wakes the driver,
// and waits on cv_ until its result is in or the driver stops, then drives itself.
class WebSocketConnection::Impl {
 public:
  virtual ~Impl() = default;

  Status send(const protocol::Request& req);
  Status receive(protocol::Response& out);
  void close();

 protected:
  // keepAlive: what the stream borrows (the TLS context); destroyed after the stream.
  explicit Impl(std::shared_ptr<void> keepAlive) : keepAlive_(std::move(keepAlive)) {}

  // Called on the driving thread only.
  virtual void initiateRead() = 0;
  virtual void initiateWrite(const Frame& frame) = 0;
  // graceful: no read or write is in flight, so a TLS closing alert may be written.
  virtual void initiateClose(bool graceful) = 0;

  void onRead(const error_code& ec);
  void onWrite(const error_code& ec);
  void onClosed();
  void startWrite();

  // Mapped failure of a read that ended with ec.
  virtual Error readFailure(const error_code& ec) = 0;

  std::shared_ptr<void> keepAlive_;
  asio::io_context ioc_{1};
  beast::flat_buffer readBuffer_;

 private:
  template <class Done>
  void drive(std::unique_lock<std::mutex>& lock, Done done);
  void notifyWaiters() {
    if (waiters_ > 0) cv_.notify_all();
  }
  void enqueue(std::string&& payload, bool fin);

  std::mutex mu_;
  std::condition_variable cv_;
  int waiters_ = 0;
  bool driving_ = false;
  bool closed_ = false;
  bool closeDone_ = false;
  // Read side.
  bool readDone_ = false;
  bool readPending_ = false;
  std::optional<Error> readError_;
  // Write side: frames waiting, the front one possibly in flight.
  std::deque<Frame> outQueue_;
  std::size_t outBytes_ = 0;
  bool writing_ = false;  // a write chain is scheduled or running
  std::optional<Error> writeError_;
};

template <class Done>
void WebSocketConnection::Impl::drive(std::unique_lock<std::mutex>& lock, Done done) {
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
    // Nothing left that could make progress: every operation has completed, so the caller's
    // state already says so (a failed or finished operation); never spin.
    if (stalled && !done()) return;
  }
}

Status WebSocketConnection::Impl::receive(protocol::Response& out) {
  std::unique_lock lock(mu_);
  if (readError_) return *readError_;
  if (closed_) return Error(kClosedText);
  readDone_ = false;
  readPending_ = true;
  if (!driving_) {
    // We may touch the stream ourselves: nobody else is running it.
    driving_ = true;
    lock.unlock();
    initiateRead();
    lock.lock();
    driving_ = false;
  } else {
    asio::post(ioc_, [this] { initiateRead(); });
  }
  drive(lock, [this] { return readDone_; });
  if (!readDone_ && !readError_) readError_ = Error(kClosedText);
  if (readError_) return *readError_;
  lock.unlock();
  const char* data = static_cast<const char*>(readBuffer_.data().data());
  Status st = protocol::readResponse(std::string_view(data, readBuffer_.size()), out);
  readBuffer_.consume(readBuffer_.size());
  return st;
}

void WebSocketConnection::Impl::onRead(const error_code& ec) {
  std::lock_guard lock(mu_);
  readDone_ = true;
  readPending_ = false;
  if (ec) readError_ = readFailure(ec);
  notifyWaiters();
}

Status WebSocketConnection::Impl::send(const protocol::Request& req) {
  {
    std::lock_guard lock(mu_);
    if (writeError_) return *writeError_;
    if (closed_) return Error(kClosedText);
  }
  FrameChunker chunker(kFrameSize, [this](std::string&& payload, bool fin) { enqueue(std::move(payload), fin); });
  protocol::writeRequest(req, chunker);
  chunker.finish();
  std::unique_lock lock(mu_);
  // With nobody else running the I/O, write it out now so the caller learns the outcome.
  // Otherwise the driving thread writes it; the frames are already queued in order.
  if (!driving_) drive(lock, [this] { return !writing_ || writeError_ || closed_; });
  if (writeError_) return *writeError_;
  if (closed_) return Error(kClosedText);
  return {};
}

void WebSocketConnection::Impl::enqueue(std::string&& payload, bool fin) {
  std::unique_lock lock(mu_);
  if (writeError_ || closed_) return;
  outBytes_ += payload.size();
  outQueue_.push_back(Frame{std::move(payload), fin});
  if (!writing_) {
    writing_ = true;
    asio::post(ioc_, [this] { startWrite(); });
  }
  if (outBytes_ >= kQueueLimit) {
    drive(lock, [this] { return outBytes_ < kQueueLimit / 2 || writeError_ || closed_; });
  }
}

void WebSocketConnection::Impl::startWrite() {
  std::unique_lock lock(mu_);
  if (outQueue_.empty() || writeError_) {
    writing_ = false;
    notifyWaiters();
    return;
  }
  // Deque elements stay put while the sender appends behind them.
  const Frame& front = outQueue_.front();
  lock.unlock();
  initiateWrite(front);
}

void WebSocketConnection::Impl::onWrite(const error_code& ec) {
  std::unique_lock lock(mu_);
  outBytes_ -= outQueue_.front().payload.size();
  outQueue_.pop_front();
  if (ec) {
    if (ec == websocket::error::closed) {
      writeError_ = Error("websocket: close sent");
    } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      writeError_ = Error(kClosedText);
    } else {
      writeError_ = Error(ec.message());
    }
    outQueue_.clear();
    outBytes_ = 0;
  }
  if (outQueue_.empty() || writeError_) {
    writing_ = false;
    notifyWaiters();
    return;
  }
  if (outBytes_ < kQueueLimit / 2) notifyWaiters();
  const Frame& front = outQueue_.front();
  lock.unlock();
  initiateWrite(front);
}

void WebSocketConnection::Impl::close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  bool graceful = !writing_ && !readPending_;
  if (!driving_) {
    driving_ = true;
    lock.unlock();
    initiateClose(graceful);
    lock.lock();
    driving_ = false;
  } else {
    asio::post(ioc_, [this, graceful] { initiateClose(graceful); });
  }
  drive(lock, [this] { return closeDone_; });
  notifyWaiters();
}

void WebSocketConnection::Impl::onClosed() {
  std::lock_guard lock(mu_);
  closeDone_ = true;
  notifyWaiters();
}

namespace {

// Beast's stream over TCP, as its own type so that the teardown below is the one Beast uses.
class TcpStream : public beast::tcp_stream {
 public:
  using beast::tcp_stream::basic_stream;
};

// After a close frame either way (the service's, or ours for a protocol fault) Beast tears the
// connection down by waiting for the service to end TCP, with no bound of its own. Ours waits
// kCloseWait at most, then drops the socket. It always reports success, so the read that
// triggered it ends with the close or fault it is about, not with the wait's outcome.
template <class Handler>
void async_teardown(beast::role_type, TcpStream& stream, Handler&& handler) {
  asio::async_compose<Handler, void(error_code)>(
      [&stream, buffer = std::unique_ptr<char[]>(), started = false](auto& self, error_code ec = {},
                                                                    std::size_t = 0) mutable {
        if (!started) {
          started = true;
          buffer.reset(new char[512]);
          error_code ignored;
          stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
          stream.expires_after(kCloseWait);
        } else if (ec) {
          error_code ignored;
          stream.socket().close(ignored);
          self.complete(error_code{});
          return;
        }
        stream.async_read_some(asio::buffer(buffer.get(), 512), std::move(self));
      },
      handler, stream);
}

template <class Handler>
void async_teardown(beast::role_type, beast::ssl_stream<TcpStream>& stream, Handler&& handler) {
  asio::async_compose<Handler, void(error_code)>(
      [&stream, started = false](auto& self, error_code = {}) mutable {
        if (!started) {
          started = true;
          stream.next_layer().expires_after(kCloseWait);
          stream.async_shutdown(std::move(self));
          return;
        }
        error_code ignored;
        stream.next_layer().socket().close(ignored);
        self.complete(error_code{});
      },
      handler, stream);
}

template <class NextLayer>
class Connection final : public WebSocketConnection::Impl {
 public:
  Connection() : Impl(nullptr), ws_(ioc_.get_executor()) {}
  explicit Connection(std::shared_ptr<ssl::context> tls) : Impl(tls), ws_(ioc_.get_executor(), *tls) {}

  websocket::stream<NextLayer>& ws() { return ws_; }
  asio::io_context& ioc() { return ioc_; }
  TcpStream& tcp() { return beast::get_lowest_layer(ws_); }

  // Runs the io_context on this thread until nothing is left to do. Only while dialing, before
  // anyone else can see the connection.
  void runAll() {
    ioc_.restart();
    ioc_.run();
  }

  void prepareForMessages() {
    ws_.text(true);
    // Beast 1.81's ChaCha generator repeats each block 16 times (its block counter advances
    // once per 16 blocks), so consecutive frames would share mask keys. The PCG generator,
    // seeded from the OS random source, gives every frame a fresh key.
    ws_.secure_prng(false);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kFrameSize);
    ws_.read_message_max(0);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) closeReceived_ = true;
    });
  }

 private:
  void initiateRead() override {
    ws_.async_read(readBuffer_, [this](const error_code& ec, std::size_t) { onRead(ec); });
  }

  void initiateWrite(const Frame& frame) override {
    ws_.async_write_some(frame.fin, asio::buffer(frame.payload),
                         [this](const error_code& ec, std::size_t) { onWrite(ec); });
  }

  void initiateClose(bool graceful) override {
    error_code ignored;
    if constexpr (std::is_same_v<NextLayer, beast::ssl_stream<TcpStream>>) {
     if (graceful) {
      // The TLS closing alert goes out once; not waiting for the service's answer is what
      // SHUT_RD buys (the shutdown's read then ends at once).
      tcp().socket().shutdown(tcp::socket::shutdown_receive, ignored);
      tcp().expires_after(kTlsAlertLimit);
      ws_.next_layer().async_shutdown([this](const error_code&) {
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

  Error readFailure(const error_code& ec) override {
    if (closeReceived_) {
      const websocket::close_reason& cr = ws_.reason();
      int code = cr.code == websocket::close_code::none ? 1005 : cr.code;
      // Beast lets codes from 5000 up through; RFC 6455 assigns none of them.
      if (code >= 5000) return Error("websocket: " + protocolErrorText(websocket::error::bad_close_code));
      return Error(closeErrorMessage(code, std::string_view(cr.reason.data(), cr.reason.size())));
    }
    if (isEndOfStream(ec)) return Error(closeErrorMessage(1006, "unexpected EOF"));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Error(kClosedText);
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
      return Error("websocket: " + protocolErrorText(ec));
    }
    return Error(ec.message());
  }

  websocket::stream<NextLayer> ws_;
  bool closeReceived_ = false;
};

using PlainConnection = Connection<TcpStream>;
using TlsConnection = Connection<beast::ssl_stream<TcpStream>>;

Error handshakeFailure(const error_code& ec) {
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return Error("websocket: bad handshake");
  }
  if (isEndOfStream(ec)) return Error("unexpected EOF");
  if (ec == beast::error::timeout) return Error("opening handshake: i/o timeout");
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return Error("malformed HTTP response: " + ec.message());
  }
  return Error(ec.message());
}

// The TLS trust of decision 4: the system's roots, plus SSL_CERT_FILE / SSL_CERT_DIR when set.
Result<std::shared_ptr<ssl::context>> makeTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_load_verify_locations(native, X509_get_default_cert_file(), X509_get_default_cert_dir());
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    SSL_CTX_load_verify_locations(native, file, nullptr);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    SSL_CTX_load_verify_locations(native, nullptr, dir);
  }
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
    if (e) failure = Error("dial tcp " + ep.host + ":" + ep.port + ": " + (e == beast::error::timeout ? std::string("i/o timeout") : e.message()));
  });
  conn.runAll();
  if (failure) return *failure;
  error_code ignored;
  conn.tcp().socket().set_option(tcp::no_delay(true), ignored);

  if constexpr (std::is_same_v<Conn, TlsConnection>) {
    SSL* ssl = conn.ws().next_layer().native_handle();
    boost::system::error_code addrEc;
    asio::ip::make_address(ep.host, addrEc);
    // SNI carries host names only, never address literals.
    if (addrEc && !SSL_set_tlsext_host_name(ssl, ep.host.c_str())) {
      return Error("tls: cannot set server name");
    }
    conn.ws().next_layer().set_verify_callback(ssl::host_name_verification(ep.host));
    conn.tcp().expires_after(kTlsLimit);
    conn.ws().next_layer().async_handshake(ssl::stream_base::client, [&](const error_code& e) {
      if (e) failure = Error(e == beast::error::timeout ? std::string("tls: handshake timeout") : "tls: " + e.message());
    });
    conn.runAll();
    if (failure) return *failure;
  }

  std::string_view userAgent = BOOST_BEAST_VERSION_STRING;
  // The decorator rebuilds the request's fields in our order around Beast's fresh key.
  conn.ws().set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    std::string key(req[http::field::sec_websocket_key]);
    auto lines = handshakeHeaderLines(ep, headers, key, userAgent);
    req.clear();
    if (!lines) return;  // checked before dialing
    for (const auto& [name, value] : *lines) req.insert(name, value);
  }));
  conn.tcp().expires_after(kHandshakeLimit);
  websocket::response_type response;
  conn.ws().async_handshake(response, ep.hostHeader, ep.target, [&](const error_code& e) {
    if (e) failure = handshakeFailure(e);
  });
  conn.runAll();
  if (failure) return *failure;
  conn.tcp().expires_never();
  conn.prepareForMessages();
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
  auto ctx = makeTlsContext();
  if (!ctx) return Error::wrap("WebSocket dial failed", ctx.error());
  return dialWith<TlsConnection>(*ep, set, std::move(*ctx));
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
