// Opening a connection: name lookup, TCP, TLS with the trust of net/tls_trust.h, and the HTTP opening
// handshake, each under its own time limit. Asio and Beast carry the bytes; their compiled
// parts live in beast_impl.cpp. The stream types are made here, so this is the one unit that
// instantiates Beast's HTTP and TLS code.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/version.hpp>

#include "net/socket.h"
#include "net/tls_trust.h"
#include "net/websocket_connection.h"
#include "net/websocket_handshake.h"
#include "support/ascii.h"

namespace zentavo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

template <class Stream>
class Connection final : public WebSocketConnection::Impl {
 public:
  explicit Connection(const WebSocketLimits& limits) : Impl(nullptr, limits), stream_(ioc_.get_executor()) {}
  Connection(const WebSocketLimits& limits, std::shared_ptr<ssl::context> tls)
      : Impl(tls, limits), stream_(ioc_.get_executor(), *tls) {}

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
    stream_.async_read_some(asio::buffer(data, size), [this](const error_code& ec, std::size_t n) {
      // The connection tells the end of the stream by asio's eof alone.
      onRead(ec && isEndOfStream(ec) ? error_code(asio::error::eof) : ec, n);
    });
  }

  void initiateWrite(const char* data, std::size_t size) override {
    stream_.async_write_some(asio::buffer(data, size), [this](const error_code& ec, std::size_t n) { onWrite(ec, n); });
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
    // Operations still out (a write to a peer that reads nothing) end now: Wine, for one, keeps
    // them, and the process with them, until the peer goes, unless they are cancelled first.
    tcp().socket().cancel(ignored);
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
    onClosed();
  }

  std::optional<std::uint64_t> unacknowledged() override {
    return unacknowledgedBytes(static_cast<std::intptr_t>(tcp().socket().native_handle()));
  }

  Stream stream_;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

bool hasToken(const http::response<http::empty_body>& res, http::field field, std::string_view token) {
  auto range = res.equal_range(field);
  for (auto it = range.first; it != range.second; ++it) {
    if (headerHasToken(it->value(), token)) return true;
  }
  return false;
}

Error httpReadFailure(const error_code& ec) {
  if (isEndOfStream(ec)) return Error("unexpected EOF");
  if (ec == beast::error::timeout) return Error("opening handshake: i/o timeout");
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return Error("malformed HTTP response: " + ec.message());
  }
  return Error(ec.message());
}

// The start of a refused handshake's body, for its first line: read within the opening
// handshake's time limit until a line ends, the body ends, kRefusalBodyRead bytes came or a
// read fails. A body in an encoding of its own is not read.
constexpr std::size_t kRefusalBodyRead = 4096;
template <class Conn>
std::string refusalBodyStart(Conn& conn, beast::flat_buffer& buffer,
                             http::response_parser<http::empty_body>& header) {
  if (header.get().count(http::field::content_encoding) != 0) return {};
  http::response_parser<http::string_body> parser(std::move(header));
  parser.body_limit(boost::none);
  bool failed = false;
  while (!failed && !parser.is_done() && parser.get().body().size() < kRefusalBodyRead &&
         parser.get().body().find('\n') == std::string::npos) {
    http::async_read_some(conn.stream(), buffer, parser,
                          [&](const error_code& e, std::size_t) { failed = static_cast<bool>(e); });
    conn.runAll();
  }
  return std::move(parser.get().body());
}

// The TLS trust and verification HTTPS uses too (net/tls_trust.h).
Result<std::shared_ptr<ssl::context>> makeTlsContext() {
  auto trust = tlsTrust();
  if (!trust) return trust.error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (auto added = addTlsTrust(ctx->native_handle(), *trust); !added) return added.error();
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The opening handshake's request: its header lines and the key they carry.
struct HandshakeRequest {
  std::string key;
  HeaderLines lines;
};

// `localhost` and names below it are both loopback addresses without asking the resolver, as
// libcurl has them (so HTTP requests and the WebSocket reach the same service).
bool isLocalhost(std::string_view host) {
  std::string lower = support::asciiLower(host);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"));
}

// The addresses to try, in order (RFC 8305 section 4): the resolver's order, the two families
// taking turns from the family of its first answer.
Result<std::vector<tcp::endpoint>> addressesOf(asio::io_context& ioc, const WebSocketEndpoint& ep) {
  std::vector<tcp::endpoint> found;
  std::vector<std::string> names = {ep.host};
  if (isLocalhost(ep.host)) names = {"::1", "127.0.0.1"};
  tcp::resolver resolver(ioc);
  error_code ec;
  for (const std::string& name : names) {
    // A loopback address of a family the system lacks is left out.
    auto results = resolver.resolve(name, ep.port, ec);
    if (ec) continue;
    for (const auto& entry : results) {
      if (std::find(found.begin(), found.end(), entry.endpoint()) == found.end()) found.push_back(entry.endpoint());
    }
  }
  if (found.empty()) return Error("dial tcp: lookup " + ep.host + ": " + (ec ? ec.message() : "no address"));
  std::vector<tcp::endpoint> same, other, order;
  for (const auto& e : found) (e.protocol() == found.front().protocol() ? same : other).push_back(e);
  for (std::size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) order.push_back(same[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

// Connects conn's socket to the first address that answers (RFC 8305): one attempt after
// another, the next one started when the one before has failed or not connected within
// limits.connectAttemptDelay, all within limits.connect (kConnectLimit). The error names the last cause and,
// for a name of several addresses, how many were tried.
template <class Conn>
Status connectFirst(Conn& conn, const WebSocketEndpoint& ep, const WebSocketLimits& limits) {
  auto addresses = addressesOf(conn.ioc(), ep);
  if (!addresses) return addresses.error();
  const std::vector<tcp::endpoint>& order = *addresses;

  std::vector<std::unique_ptr<tcp::socket>> attempts;
  asio::steady_timer stagger(conn.ioc()), overall(conn.ioc());
  std::size_t running = 0;
  std::optional<std::size_t> winner;
  std::string lastCause = "i/o timeout";
  auto stopAll = [&] {
    stagger.cancel();
    overall.cancel();
    error_code ignored;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (!winner || *winner != i) attempts[i]->close(ignored);
    }
  };
  std::function<void()> startNext = [&] {
    if (winner || attempts.size() == order.size()) return;
    std::size_t index = attempts.size();
    attempts.push_back(std::make_unique<tcp::socket>(conn.ioc()));
    ++running;
    attempts.back()->async_connect(order[index], [&, index](const error_code& e) {
      --running;
      if (winner) return;
      if (!e) {
        winner = index;
        stopAll();
        return;
      }
      if (e == asio::error::operation_aborted) return;
      lastCause = e.message();
      if (attempts.size() < order.size()) {
        startNext();  // a refusal needs no delay
      } else if (running == 0) {
        stopAll();
      }
    });
    stagger.expires_after(limits.connectAttemptDelay);
    stagger.async_wait([&](const error_code& e) {
      if (!e) startNext();
    });
  };
  overall.expires_after(limits.connect);
  overall.async_wait([&](const error_code& e) {
    if (e) return;
    lastCause = "i/o timeout";
    stopAll();
  });
  startNext();
  conn.runAll();
  if (!winner) {
    std::string tried = attempts.size() > 1 ? " (" + std::to_string(attempts.size()) + " addresses tried)" : "";
    return Error("dial tcp " + ep.host + ":" + ep.port + ": " + lastCause + tried);
  }
  conn.tcp().socket() = std::move(*attempts[*winner]);
  return {};
}

// Connect, TLS, opening handshake, each under its own time limit, run on the calling thread.
template <class Conn>
Status openConnection(Conn& conn, const WebSocketEndpoint& ep, const HandshakeRequest& handshake,
                      const WebSocketLimits& limits) {
  std::optional<Error> failure;
  if (Status connected = connectFirst(conn, ep, limits); !connected) return connected;
  error_code ignored;
  conn.tcp().socket().set_option(tcp::no_delay(true), ignored);
  // A run may be silent for hours; keep-alive probes notice a host that vanished meanwhile.
  conn.tcp().socket().set_option(asio::socket_base::keep_alive(true), ignored);
  tuneKeepAlive(conn.tcp().socket().native_handle(), kKeepAliveIdle, kKeepAliveInterval);
  limitUnsentBytes(conn.tcp().socket().native_handle(), kUnsentBytesLimit);

  if constexpr (std::is_same_v<Conn, TlsConnection>) {
    SSL* ssl = conn.stream().native_handle();
    error_code addrEc;
    asio::ip::make_address(ep.host, addrEc);
    // SNI carries host names only, never address literals.
    if (addrEc && !SSL_set_tlsext_host_name(ssl, ep.host.c_str())) return Error("tls: cannot set server name");
    conn.stream().set_verify_callback([host = ep.host](bool preverified, ssl::verify_context& ctx) {
      return verifyCertificate(preverified, ctx.native_handle(), host);
    });
    conn.tcp().expires_after(kTlsHandshakeLimit);
    conn.stream().async_handshake(ssl::stream_base::client, [&](const error_code& e) {
      if (!e) return;
      if (e == beast::error::timeout) {
        failure = Error("tls: handshake timeout");
      } else if (long verified = SSL_get_verify_result(ssl); verified != X509_V_OK) {
        failure = Error(certificateFailure(verified, ep.host));
      } else {
        failure = Error("tls: " + e.message());
      }
    });
    conn.runAll();
    if (failure) return *failure;
  }

  http::request<http::empty_body> req{http::verb::get, ep.target, 11};
  for (const auto& [name, value] : handshake.lines) req.insert(name, value);

  conn.tcp().expires_after(kOpeningHandshakeLimit);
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
  Error bad("websocket: bad handshake");
  if (res.result_int() != 101) {
    const int status = static_cast<int>(res.result_int());
    const std::string reason(res.reason());  // res moves with the parser that reads the body
    return bad.withNote(refusalNote(status, reason, refusalBodyStart(conn, buffer, parser)));
  }
  if (!hasToken(res, http::field::upgrade, "websocket")) return bad.withNote(failedCheckNote(res.reason(), HandshakeCheck::kUpgrade));
  if (!hasToken(res, http::field::connection, "upgrade")) return bad.withNote(failedCheckNote(res.reason(), HandshakeCheck::kConnection));
  if (res[http::field::sec_websocket_accept] != acceptValue(handshake.key)) {
    return bad.withNote(failedCheckNote(res.reason(), HandshakeCheck::kAccept));
  }
  // RFC 6455 4.1: nothing the request did not offer (no extension, no compression).
  std::vector<std::string> extensions, protocols;
  for (const auto& field : res) {
    if (field.name() == http::field::sec_websocket_extensions) extensions.emplace_back(field.value());
    if (field.name() == http::field::sec_websocket_protocol) protocols.emplace_back(field.value());
  }
  if (auto chosen = checkServerChoices(handshake.lines, extensions, protocols); !chosen) return chosen.error();
  auto rest = buffer.data();
  conn.preload(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  return {};
}

template <class Conn, class... Args>
Result<std::unique_ptr<WebSocketConnection>> dialWith(const WebSocketEndpoint& ep, const HandshakeRequest& handshake,
                                                      const WebSocketLimits& limits, Args&&... args) {
  auto conn = std::make_unique<Conn>(limits, std::forward<Args>(args)...);
  Status opened;
  try {
    opened = openConnection(*conn, ep, handshake, limits);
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

Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(std::string_view wsUrl, const HeaderSet* headers,
                                                           const WebSocketLimits& limits) {
  auto ep = parseWebSocketUrl(wsUrl);
  if (!ep) {
    if (ep.error().kind() == ErrorKind::kMalformedUrl) return Error::wrap("WebSocket dial failed", ep.error());
    return Error::wrap("invalid WebSocket URL", ep.error()).withKind(ErrorKind::kInvalidRequest);
  }
  static const HeaderSet kNoHeaders;
  const HeaderSet& set = headers != nullptr ? *headers : kNoHeaders;
  // A forbidden header fails before anything goes out.
  HandshakeRequest handshake;
  auto key = newHandshakeKey();
  if (!key) return Error::wrap("WebSocket dial failed", key.error());
  handshake.key = std::move(*key);
  auto lines = handshakeHeaderLines(*ep, set, handshake.key, BOOST_BEAST_VERSION_STRING);
  if (!lines) return Error::wrap("WebSocket dial failed", lines.error());
  handshake.lines = std::move(*lines);
  if (!ep->secure) return dialWith<PlainConnection>(*ep, handshake, limits);
  auto ctx = [&]() -> Result<std::shared_ptr<ssl::context>> {
    try {
      return makeTlsContext();
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }();
  if (!ctx) return Error::wrap("WebSocket dial failed", ctx.error());
  return dialWith<TlsConnection>(*ep, handshake, limits, std::move(*ctx));
}

}  // namespace zentavo::net
