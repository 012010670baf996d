/*
 * Checks the client's side of the WebSocket opening handshake, from the URL to the verdict on the
 * service's answer. The first tests call the steps one by one: splitting the URL, building the
 * header lines, checking what the service chose, wording a refusal, and computing the accept
 * value. The later ones dial for real against a loopback peer that records the request or sends a
 * prepared answer. Most expectations are exact texts, so a change of wording, header order or
 * header spelling fails here.
 */
#include "net/websocket_handshake.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/websocket.h"
#include "loopback_peer.h"

namespace zentavo::net {
namespace {

// host is the bare name to connect to, while hostHeader is what goes on the wire: the IPv6 case
// has ::1 in the first and keeps the brackets and port in the second.
struct UrlCase {
  const char* url;
  bool secure;
  const char* host;
  const char* port;
  const char* hostHeader;
  const char* target;
};

TEST(ParseWebSocketURL, Accepted) {
  // A URL without a port gets 443 or 80 by its scheme, and its Host value then names no port. The
  // target is passed on as written, with a double slash, query or %20 intact; a missing path
  // becomes / and a fragment is dropped.
  const UrlCase cases[] = {
      {"wss://api.example.dev/api/v1/ws/submit", true, "api.example.dev", "443", "api.example.dev",
       "/api/v1/ws/submit"},
      {"ws://localhost:8080/x", false, "localhost", "8080", "localhost:8080", "/x"},
      {"ws://h", false, "h", "80", "h", "/"},
      {"ws://h//api/v1/ws/submit", false, "h", "80", "h", "//api/v1/ws/submit"},
      {"ws://h/p?q=1&r", false, "h", "80", "h", "/p?q=1&r"},
      {"ws://h/p#frag", false, "h", "80", "h", "/p"},
      {"wss://[::1]:9443/s", true, "::1", "9443", "[::1]:9443", "/s"},
      {"ws://127.0.0.1:29611/a%20b", false, "127.0.0.1", "29611", "127.0.0.1:29611", "/a%20b"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parseWebSocketUrl(c.url);
    // Ends the test at the first failure, since there is no endpoint to compare. The streamed
    // message is evaluated only then, so error() is not called on a good result.
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    EXPECT_EQ(ep->secure, c.secure);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->hostHeader, c.hostHeader);
    EXPECT_EQ(ep->target, c.target);
  }
}

TEST(ParseWebSocketURL, Refused) {
  struct Case {
    const char* url;
    // True for a URL that parses but does not fit, by its scheme, user info or missing host, and
    // gets one fixed message. False for one that does not parse, whose message quotes the URL.
    bool malformed;
  };
  const Case cases[] = {
      {"http://h/x", true},      {"https://h/x", true},       {"wss://user:pw@h/x", true},
      {"ws://user@h/x", true},   {"ftp://h", true},           {"/relative/path", true},
      {"ws:///nohost", true},    {"ws://bad host/x", false},  {"ws://h:port/x", false},
      {"ws://h/%zz", false},     {"ws://h/\x01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parseWebSocketUrl(c.url);
    ASSERT_FALSE(ep.ok());
    EXPECT_EQ(ep.error().kind() == ErrorKind::kMalformedUrl, c.malformed);
    if (c.malformed) {
      EXPECT_EQ(ep.error().message(), "malformed ws or wss URL");
    } else {
      // rfind from position 0 is a starts-with test; the parser's own reason after the colon is
      // left open.
      EXPECT_EQ(ep.error().message().rfind("parse \"" + std::string(c.url) + "\": ", 0), 0u)
          << ep.error().message();
    }
  }
}

// The port is not the default for ws, so the Host line has to include it.
WebSocketEndpoint endpoint() {
  return parseWebSocketUrl("ws://svc.test:8080/api/v1/ws/submit").value();
}

// Entries go in out of order and in mixed spelling. Host and User-Agent must come out first and
// the rest sorted by byte, with the handshake's own lines in among the caller's. X-CLI-Version
// leaves as X-Cli-Version, while the Sec-WebSocket names keep their capital S.
TEST(HandshakeHeaderLines, OrderAndSpelling) {
  HeaderSet headers;
  headers.set("X-CLI-Version", "1.2.0");
  headers.set("x-user-id", "u");
  // Two values of one name become two lines in the order given, not one joined line.
  headers.setValues("Accept-Language", {"a", "b"});
  headers.set("Sec-WebSocket-Protocol", "chat");
  headers.set("Sec-Websocket-Foo", "f");
  auto lines = handshakeHeaderLines(endpoint(), headers, "KEY", "UA/1");
  ASSERT_TRUE(lines.ok());
  const HeaderLines expected = {
      {"Host", "svc.test:8080"},
      {"User-Agent", "UA/1"},
      {"Accept-Language", "a"},
      {"Accept-Language", "b"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", "KEY"},
      {"Sec-WebSocket-Protocol", "chat"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-Websocket-Foo", "f"},  // byte order: 'S' < 's'
      {"Upgrade", "websocket"},
      {"X-Cli-Version", "1.2.0"},
      {"X-User-Id", "u"},
  };
  EXPECT_EQ(*lines, expected);
}

TEST(HandshakeHeaderLines, HostAndUserAgentEntries) {
  HeaderSet headers;
  // The first Host value replaces the one from the URL and the second is not sent.
  headers.setValues("Host", {"other.test", "ignored"});
  headers.set("User-Agent", "");
  auto lines = handshakeHeaderLines(endpoint(), headers, "K", "UA/1");
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(lines->at(0), (std::pair<std::string, std::string>{"Host", "other.test"}));
  // With Host at index 0 and no User-Agent, the sorted lines already start at index 1.
  EXPECT_EQ(lines->at(1).first, "Connection") << "an empty User-Agent leaves the line out";
  for (const auto& [name, value] : *lines) EXPECT_NE(name, "User-Agent");
}

TEST(HandshakeHeaderLines, RefusedAsTheHttpClientRefusesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    const char* message;
  };
  // A line break in a value would start a header line of its own on the wire. Each value is
  // checked, not just the first, and Host and User-Agent are checked too although they are placed
  // separately. The NUL case passes its size 3, because the string would otherwise end at the zero
  // byte.
  const Case cases[] = {
      {"X-Evil", {"a\r\nInjected: yes"}, "invalid header field value for \"X-Evil\""},
      {"X-Evil", {"fine", "a\nb"}, "invalid header field value for \"X-Evil\""},
      {"X-Nul", {std::string("a\0b", 3)}, "invalid header field value for \"X-Nul\""},
      {"X-Del", {"\x7f"}, "invalid header field value for \"X-Del\""},
      {"Host", {"h\r\nX: y"}, "invalid header field value for \"Host\""},
      {"User-Agent", {"ua\n"}, "invalid header field value for \"User-Agent\""},
      {"X Space", {"v"}, "invalid header field name \"X Space\""},
      {"X:Colon", {"v"}, "invalid header field name \"X:Colon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    HeaderSet headers;
    // Setting the entry does not report anything; the refusal comes when the lines are built.
    headers.setValues(c.name, c.values);
    auto lines = handshakeHeaderLines(endpoint(), headers, "K", "UA");
    ASSERT_FALSE(lines.ok());
    EXPECT_EQ(lines.error().message(), c.message);
  }
  HeaderSet fine;
  // Tabs, spaces and bytes above 0x7F are allowed, so UTF-8 text passes.
  fine.set("X-Tab", "a\tb \xc3\xa9");
  EXPECT_TRUE(handshakeHeaderLines(endpoint(), fine, "K", "UA").ok());
}

TEST(HandshakeHeaderLines, ProtocolHeadersRefused) {
  // The handshake writes or rules out these lines itself. Lower-case spellings are caught as well,
  // and the message shows the canonical name: connection is reported as Connection.
  for (const char* name : {"Upgrade", "connection", "Sec-WebSocket-Key", "sec-websocket-version",
                           "Sec-WebSocket-Extensions"}) {
    SCOPED_TRACE(name);
    HeaderSet headers;
    headers.set(name, "x");
    auto lines = handshakeHeaderLines(endpoint(), headers, "K", "UA");
    ASSERT_FALSE(lines.ok());
    EXPECT_EQ(lines.error().message(),
              "websocket: duplicate header not allowed: " + canonicalHeaderKey(name));
  }
}

TEST(CheckServerChoices, OnlyWhatTheRequestOffered) {
  const HeaderLines none = {{"Host", "h"}, {"Upgrade", "websocket"}};
  // The offer spans two lines, one of them a list, so the names to choose from are chat, superchat
  // and v2.
  const HeaderLines offered = {{"Host", "h"}, {"Sec-WebSocket-Protocol", "chat, superchat"},
                               {"Sec-WebSocket-Protocol", "v2"}};
  using Values = std::vector<std::string>;
  struct Case {
    const char* name;
    // A reference, so the two header lists above must outlive the table.
    const HeaderLines& request;
    Values extensions;
    Values protocols;
    const char* error;  // nullptr: accepted
  };
  const std::string longValue(300, 'x');
  // Any extension value is an error, even an empty one, since none is ever offered.
  // permessage-deflate in any letter case gets the negotiation message when one of its two
  // no_context_takeover parameters is missing; with both present it counts as a plain unoffered
  // extension, and the first header value is quoted. A subprotocol is trimmed, then compared whole
  // and by exact case: " v2 " passes, "Chat" and "chat, superchat" do not.
  const Case cases[] = {
      {"nothing chosen", none, {}, {}, nullptr},
      {"an offered subprotocol", offered, {}, {"superchat"}, nullptr},
      {"an offered subprotocol of a second line", offered, {}, {" v2 "}, nullptr},
      {"compression", none, {"permessage-deflate; client_no_context_takeover; server_no_context_takeover"}, {},
       "websocket: the server chose an extension the client did not offer: \"permessage-deflate; "
       "client_no_context_takeover; server_no_context_takeover\""},
      {"compression without parameters", none, {"permessage-deflate"}, {},
       "websocket: invalid compression negotiation"},
      {"compression with one parameter", none, {"x-ext, Permessage-Deflate ; server_no_context_takeover"}, {},
       "websocket: invalid compression negotiation"},
      {"compression with both parameters in a second header", none,
       {"x-ext", "permessage-deflate;server_no_context_takeover;client_no_context_takeover"}, {},
       "websocket: the server chose an extension the client did not offer: \"x-ext\""},
      {"an empty extension header", none, {""}, {},
       "websocket: the server chose an extension the client did not offer: \"\""},
      {"an extension though subprotocols were offered", offered, {"x-ext"}, {"chat"},
       "websocket: the server chose an extension the client did not offer: \"x-ext\""},
      {"a subprotocol when none was offered", none, {}, {"chat"},
       "websocket: the server chose a subprotocol the client did not offer: \"chat\""},
      {"a subprotocol not offered", offered, {}, {"Chat"},
       "websocket: the server chose a subprotocol the client did not offer: \"Chat\""},
      {"two offered subprotocols in one value", offered, {}, {"chat, superchat"},
       "websocket: the server chose a subprotocol the client did not offer: \"chat, superchat\""},
      {"two subprotocol headers", offered, {}, {"chat", "v2"},
       "websocket: the server chose more than one subprotocol: \"chat, v2\""},
      {"control characters are escaped", none, {}, {"a\x1b[31mb"},
       "websocket: the server chose a subprotocol the client did not offer: \"a\\x1b[31mb\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = checkServerChoices(c.request, c.extensions, c.protocols);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
  // Quoted text from the service is limited to 256 bytes, so 300 leaves 44 to be counted.
  Status cut = checkServerChoices(none, {longValue}, {});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "websocket: the server chose an extension the client did not offer: \"" +
                                       std::string(256, 'x') + "\" ... (44 more bytes not shown)");
}

TEST(RefusalNote, StatusReasonAndTheBodysFirstLine) {
  struct Case {
    int status;
    // The note takes the first line of the body that is not blank, with the spaces around it
    // removed; blank lines before it are skipped and a body of blank lines adds no colon. An empty
    // reason leaves no double space. Control and invalid bytes appear as escapes, so they cannot
    // act on a terminal.
    std::string_view reason, body, note;
  } cases[] = {
      {426, "Upgrade Required", "your CLI is out of date\n",
       "the service answered 426 Upgrade Required: your CLI is out of date"},
      {403, "Forbidden", "<html>\r\n<head><title>403 Forbidden</title></head>\r\n",
       "the service answered 403 Forbidden: <html>"},
      {502, "Bad Gateway", "", "the service answered 502 Bad Gateway"},
      {502, "Bad Gateway", "\r\n \t\r\n  upstream down  \r\nmore", "the service answered 502 Bad Gateway: upstream down"},
      {500, "", "no newline at all", "the service answered 500: no newline at all"},
      {404, "Not Found", "\n\n", "the service answered 404 Not Found"},
      {400, "Bad \xff", "a\x1b[2Jb\x07", "the service answered 400 Bad \\xff: a\\x1b[2Jb\\x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(refusalNote(c.status, c.reason, c.body), c.note);
  }
  // The line is cut after 200 bytes, at a character's start, with a count of the rest.
  std::string line = std::string(199, 'x') + "\xc3\xa9" + std::string(50, 'y');
  // The line has 199 + 2 + 50 = 251 bytes. A cut at 200 would split the two-byte character, so it
  // moves back to 199 and 251 - 199 = 52 bytes are reported as left out.
  EXPECT_EQ(refusalNote(503, "Busy", line + "\nsecond"),
            "the service answered 503 Busy: " + std::string(199, 'x') + " ... (52 more bytes not shown)");
}

TEST(RefusalNote, NamesTheFailedCheckOfA101) {
  // Each failed check has its own wording, and an empty reason phrase leaves a single space after
  // 101.
  EXPECT_EQ(failedCheckNote("Switching Protocols", HandshakeCheck::kUpgrade),
            "the service answered 101 Switching Protocols without \"Upgrade: websocket\"");
  EXPECT_EQ(failedCheckNote("", HandshakeCheck::kConnection),
            "the service answered 101 without \"Connection: Upgrade\"");
  EXPECT_EQ(failedCheckNote("OK", HandshakeCheck::kAccept),
            "the service answered 101 OK with a Sec-WebSocket-Accept that does not match the request's key");
}

TEST(HeaderHasToken, ListsAsHttpReadsThem) {
  struct Case {
    const char* value;
    bool found;
  };
  // Items are separated by commas and empty ones are skipped. Only the first word of an item
  // counts, compared without regard to case: "upgrade foo" matches, "keep-alive upgrade" does not.
  // An upgrade behind an item with a parameter is not found.
  const Case cases[] = {
      {"Upgrade", true},           {"upgrade", true},          {"keep-alive, Upgrade", true},
      {" ,, upgrade ,", true},     {"upgrade foo", true},      {"keep-alive upgrade", false},
      {"upgraded", false},         {"", false},                {"up grade", false},
      {"keep-alive;q=1, upgrade", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(headerHasToken(c.value, "Upgrade"), c.found);
  }
}

TEST(AcceptValue, KnownAnswer) {
  // The example key and answer of RFC 6455, section 1.3.
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto key = newHandshakeKey();
  ASSERT_TRUE(key.ok());
  // Base64 turns 16 bytes into 24 characters, six groups of four.
  EXPECT_EQ(key->size(), 24u);
}

// Accepts one connection, keeps its request bytes and answers 400; the dial then fails, which
// is all these tests need to see what went on the wire.
class RefusingPeer {
 public:
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(peer_.port()) + "/p"; }
  // The request, after the dial returned.
  std::string request() {
    // The peer has to be finished first, because its handler is what fills request_.
    peer_.join();
    return request_;
  }

 private:
  // Declared before peer_, so it is built first and destroyed last, and the handler does not write
  // to a string that is gone.
  std::string request_;
  // The handler keeps this pointer, so the object must stay where it was built. The answer
  // declares an empty body, which leaves the client nothing more to wait for.
  testing::LoopbackPeer peer_{[this](testing::LoopbackSocket conn, const std::string& request) {
    request_ = request;
    const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    testing::writeAll(conn, answer);
  }};
};

TEST(HTTPClientDialWebSocket, MergesExtraHeadersOverClientHeaders) {
  RefusingPeer peer;
  // The base URL plays no part here, as the dial is given the full address of the peer.
  HTTPClient client("http://unused");
  client.Headers.set("X-CLI-Version", "1.2.0");
  client.Headers.set("X-Replaced", "client");
  HeaderSet extra;
  // An extra entry replaces the client's values under that name, whatever its spelling. Of its own
  // two values the last one is sent, so "second" goes out and neither "client" nor "first" does.
  extra.setValues("x-replaced", {"first", "second"});
  extra.set("X-User-ID", "id");

  auto conn = client.DialWebSocket(peer.url(), extra);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "WebSocket dial failed: websocket: bad handshake");
  std::string request = peer.request();
  // The blank line at the end of the searched text pins these three as the last headers, next to
  // each other and in sorted order.
  EXPECT_NE(request.find("\r\nX-Cli-Version: 1.2.0\r\nX-Replaced: second\r\nX-User-Id: id\r\n\r\n"),
            std::string::npos)
      << request;
  EXPECT_EQ(request.find("first"), std::string::npos);
  // The client's own headers are untouched by the merge.
  ASSERT_NE(client.Headers.get("X-Replaced"), nullptr);
  EXPECT_EQ(*client.Headers.get("X-Replaced"), std::vector<std::string>{"client"});
  // The extra entry was not added to the client either, so it cannot leak into a later request.
  EXPECT_EQ(client.Headers.get("X-User-Id"), nullptr);
}

TEST(HTTPClientDialWebSocket, NoClientHeadersAndOneExtra) {
  RefusingPeer peer;
  HTTPClient client("http://unused");
  HeaderSet extra;
  extra.set("X-Only", "1");
  auto conn = client.DialWebSocket(peer.url(), extra);
  ASSERT_FALSE(conn.ok());
  std::string request = peer.request();
  // The only extra sorts behind Upgrade and closes the request.
  EXPECT_NE(request.find("\r\nUpgrade: websocket\r\nX-Only: 1\r\n\r\n"), std::string::npos) << request;
}

// The dial applies the rule to the 101 answer: a service that selects compression or a
// subprotocol fails the dial after a complete, otherwise valid upgrade.
TEST(DialWebSocket, RefusesAnAnswerThatChoosesWhatWasNotOffered) {
  struct Case {
    const char* header;
    const char* message;
  };
  const Case cases[] = {
      {"Sec-WebSocket-Extensions: permessage-deflate",
       "WebSocket dial failed: websocket: invalid compression negotiation"},
      {"Sec-WebSocket-Extensions: x-ext",
       "WebSocket dial failed: websocket: the server chose an extension the client did not offer: "
       "\"x-ext\""},
      {"Sec-WebSocket-Protocol: chat",
       "WebSocket dial failed: websocket: the server chose a subprotocol the client did not offer: \"chat\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The handler uses c by reference, which is fine because the peer lives within one round of
    // the loop.
    testing::LoopbackPeer peer([&](testing::LoopbackSocket conn, const std::string& request) {
      std::string key;
      std::size_t at = request.find("Sec-WebSocket-Key: ");
      // 19 is the length of the searched text including its space, and 24 the length of the key.
      // If the header were absent, the key would stay empty and the accept value would be wrong
      // for the request.
      if (at != std::string::npos) key = request.substr(at + 19, 24);
      // The accept value is computed from the key just received, so the upgrade itself passes its
      // checks and the added header is the one thing left to fail on.
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + acceptValue(key) + "\r\n" + c.header + "\r\n\r\n";
      testing::writeAll(conn, answer);
    });
    auto conn = DialWebSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/p", nullptr);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), c.message);
  }
}

// No peer is started: each message comes from the check of the URL or of the headers, before a
// connection is needed.
TEST(DialWebSocket, FailsBeforeSending) {
  struct Case {
    const char* url;
    const char* message;
  };
  HeaderSet forbidden;
  forbidden.set("Upgrade", "x");
  // The second URL is refused for its user info, although its scheme is accepted.
  const Case cases[] = {
      {"http://127.0.0.1:1/x", "WebSocket dial failed: malformed ws or wss URL"},
      {"wss://u:p@127.0.0.1:1/x", "WebSocket dial failed: malformed ws or wss URL"},
  };
  for (const Case& c : cases) {
    auto conn = DialWebSocket(c.url, nullptr);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), c.message);
  }
  // The URL is good here, so the refusal comes from the headers. The dial reports the header
  // builder's message behind its own prefix.
  auto conn = DialWebSocket("ws://127.0.0.1:1/x", &forbidden);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "WebSocket dial failed: websocket: duplicate header not allowed: Upgrade");
  HeaderSet injecting;
  injecting.set("X-Evil", "a\r\nInjected: yes");
  auto refused = DialWebSocket("ws://127.0.0.1:1/x", &injecting);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "WebSocket dial failed: invalid header field value for \"X-Evil\"");
  auto bad = DialWebSocket("ws://h:port/x", nullptr);
  ASSERT_FALSE(bad.ok());
  // A URL that cannot be parsed gets the prefix "invalid WebSocket URL:" in place of "WebSocket
  // dial failed:"; the text after the quoted URL is not fixed.
  EXPECT_EQ(bad.error().message().rfind("invalid WebSocket URL: parse \"ws://h:port/x\": ", 0), 0u);
}

}  // namespace
}  // namespace zentavo::net
