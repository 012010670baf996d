#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/websocket.h"
#include "net/websocket_handshake.h"
#include "protocol/json_reader.h"
#include "loopback_peer.h"
#include "test_platform.h"

namespace zentavo::net {
namespace {

using std::chrono::milliseconds;
using testing::LoopbackPeer;
using testing::LoopbackSocket;
using testing::readSome;
using testing::runningUnderWine;
using testing::writeAll;
using Clock = std::chrono::steady_clock;

void answerHandshake(LoopbackSocket conn, const std::string& request) {
  std::string key;
  if (auto at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
    key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + acceptValue(key) + "\r\n\r\n";
  writeAll(conn, answer);
}

// An unmasked text frame, as a service sends it.
std::string textFrame(std::string_view payload) {
  std::string frame("\x81", 1);
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  return frame.append(payload);
}

// One whole client frame at the front of buf: taken off it, its FIN bit and payload length
// returned; nothing while buf holds less than a frame.
struct FrameHead {
  bool fin;
  std::size_t payload;
};
std::optional<FrameHead> takeFrame(std::string& buf) {
  if (buf.size() < 2) return std::nullopt;
  std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7f, at = 2;
  if (len == 126 || len == 127) {
    std::size_t bytes = len == 126 ? 2 : 8;
    if (buf.size() < at + bytes) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < bytes; ++i) len = len << 8 | static_cast<unsigned char>(buf[at + i]);
    at += bytes;
  }
  at += 4;  // the mask key
  if (buf.size() < at + len) return std::nullopt;
  FrameHead head{(static_cast<unsigned char>(buf[0]) & 0x80) != 0, len};
  buf.erase(0, at + len);
  return head;
}

// Reads the client's frames as they come, `chunk` bytes per read at most and `pause` between
// reads, until `messages` whole messages (final frames) have arrived; returns false when the
// connection ends first.
bool readMessages(LoopbackSocket conn, int messages, std::size_t chunk, milliseconds pause) {
  std::string buf;
  std::vector<char> piece(chunk);
  int seen = 0;
  while (seen < messages) {
    while (auto head = takeFrame(buf)) {
      if (head->fin) ++seen;
    }
    if (seen >= messages) break;
    long n = readSome(conn, piece.data(), piece.size());
    if (n <= 0) return false;
    buf.append(piece.data(), static_cast<std::size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return true;
}

// The next message, read as a response.
Result<protocol::Response> receiveResponse(WebSocketConnection& conn) {
  Result<std::string_view> text = conn.receive();
  if (!text) return text.error();
  protocol::Response resp;
  if (Status read = protocol::readResponse(*text, resp); !read) return read.error();
  return resp;
}

// A service that accepts one connection, answers the opening handshake and then never reads
// again, until the test ends: what a client sees from a peer that stopped taking bytes.
class DeafPeer {
 public:
  ~DeafPeer() { stop_ = true; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(peer_.port()) + "/"; }

 private:
  std::atomic<bool> stop_{false};
  // Declared after stop_, so it is joined while stop_ still exists.
  LoopbackPeer peer_{[this](LoopbackSocket conn, const std::string& request) {
    answerHandshake(conn, request);
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }};
};

TEST(WebSocketConnection, SendThatMakesNoProgressFailsTheConnection) {
  if (runningUnderWine()) GTEST_SKIP() << "Wine completes sends before the peer's buffers fill";
  DeafPeer peer;
  WebSocketLimits limits;
  limits.sendStall = std::chrono::milliseconds(300);
  auto conn = DialWebSocket(peer.url(), nullptr, limits);
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  // Far more than the two sockets' buffers can hold, so the write must stop moving.
  const std::string text(64u << 20, 'a');
  auto start = std::chrono::steady_clock::now();
  Status sent = (*conn)->sendText(text);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "websocket: send stalled: no progress for 300 ms");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(20));

  // The receive fails the same way instead of waiting for a service that stopped.
  Result<std::string_view> got = (*conn)->receive();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "websocket: send stalled: no progress for 300 ms");
  EXPECT_FALSE((*conn)->sendText(text).ok());
  (*conn)->close();
}

TEST(WebSocketConnection, SlowReaderOfTheSubmissionShowsProgress) {
  if (runningUnderWine()) GTEST_SKIP() << "Wine completes sends before the peer's buffers fill";
  // The service takes 16 KiB every 20 ms through a small receive buffer: slow, but never
  // stopped. Progress counts every byte that leaves, so the watched send must not be declared
  // stalled although the whole submission takes many times the stall limit.
  LoopbackPeer peer([](LoopbackSocket conn, const std::string& request) {
    answerHandshake(conn, request);
    readMessages(conn, 1, 16u << 10, milliseconds(20));
    writeAll(conn, textFrame(R"({"status":"completed"})"));
  }, /*receiveBuffer=*/16u << 10);
  WebSocketLimits limits;
  limits.sendStall = milliseconds(1000);
  auto conn = DialWebSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", nullptr, limits);
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  const std::string text(3u << 20, 'a');
  auto start = Clock::now();
  Status sent = (*conn)->sendText(text);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_GT(Clock::now() - start, limits.sendStall * 2);  // slow enough to have shown the fault
  auto got = receiveResponse(**conn);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Status, "completed");
  (*conn)->close();
}

TEST(WebSocketConnection, InputHeldBackByTheServiceIsNoFault) {
  // After the submission, the service reads none of the input for many stall limits (its
  // program computes first) while it keeps sending output; then it reads everything. The
  // sender waits with a bounded queue, the receiver keeps getting messages, nothing fails.
  constexpr int kLines = 64;
  constexpr int kTicks = 15;
  const milliseconds holdBack(1500);
  LoopbackPeer peer([&](LoopbackSocket conn, const std::string& request) {
    answerHandshake(conn, request);
    readMessages(conn, 1, 64u << 10, milliseconds(0));
    for (int i = 0; i < kTicks; ++i) {
      writeAll(conn, textFrame(R"({"status":"running","type":"stdout","output":"tick"})"));
      std::this_thread::sleep_for(holdBack / kTicks);
    }
    bool all = readMessages(conn, kLines, 64u << 10, milliseconds(0));
    writeAll(conn, textFrame(all ? R"({"status":"completed"})" : R"({"status":"lost input"})"));
    // Open until the client leaves: the sender's last send may still be finishing when the
    // final status arrives, and a service that vanished then (a reset under Wine) would fail it.
    char byte;
    while (readSome(conn, &byte, 1) > 0) {
    }
  });
  WebSocketLimits limits;
  limits.sendStall = milliseconds(200);
  auto dialed = DialWebSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", nullptr, limits);
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  std::shared_ptr<WebSocketConnection> conn(std::move(dialed.value()));

  ASSERT_TRUE(conn->sendText(R"({"action":"run"})").ok());

  std::atomic<int> sentLines{0};
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    // 16 MiB in all: far more than the queue and sockets hold.
    const std::string line(256u << 10, 'x');
    for (int i = 0; i < kLines; ++i) {
      if (!conn->sendText(line, SendPatience::kUnlimited).ok()) sendFailed = true;
      ++sentLines;
    }
  });

  int ticks = 0;
  int sentWhileTicking = kLines;
  std::string final;
  for (;;) {
    auto got = receiveResponse(*conn);
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (got->Status != "running") {
      final = got->Status;
      break;
    }
    if (++ticks == kTicks) sentWhileTicking = sentLines;
  }
  sender.join();
  conn->close();
  EXPECT_EQ(ticks, kTicks);
  EXPECT_EQ(final, "completed");
  EXPECT_FALSE(sendFailed);
  // The sender was held back while the service read nothing: the queue is bounded.
  EXPECT_LT(sentWhileTicking, kLines);
}

// An unmasked frame of any length.
std::string serviceFrame(unsigned char opcode, bool fin, std::string_view payload) {
  std::string frame(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(126);
    for (int i = 1; i >= 0; --i) frame += static_cast<char>(payload.size() >> (8 * i) & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>(uint64_t{payload.size()} >> (8 * i) & 0xff);
  }
  return frame.append(payload);
}

TEST(WebSocketConnection, ReceivedViewsLastUntilTheNextReceive) {
  // Messages larger than the read buffer the connection keeps, so that giving buffers back
  // before the caller is done with a message's views would free what they point at.
  const std::string big(3u << 20, 'b');
  const std::string bigJson = R"({"type":"stdout","output":")" + big + R"("})";
  const std::string escapedJson = R"({"type":"stdout","output":")" + big + R"(\t"})";
  const std::string small = R"({"type":"stderr","output":"small"})";
  const std::string completed = R"({"status":"completed"})";
  LoopbackPeer peer([&](LoopbackSocket conn, const std::string& request) {
    answerHandshake(conn, request);
    readMessages(conn, 1, 64u << 10, milliseconds(0));
    writeAll(conn, serviceFrame(0x1, true, bigJson));
    writeAll(conn, serviceFrame(0x1, false, std::string_view(bigJson).substr(0, 1000)));
    writeAll(conn, serviceFrame(0x9, true, "ping"));
    writeAll(conn, serviceFrame(0x0, false, std::string_view(bigJson).substr(1000, 2u << 20)));
    writeAll(conn, serviceFrame(0x0, true, std::string_view(bigJson).substr(1000 + (2u << 20))));
    writeAll(conn, serviceFrame(0x1, true, escapedJson));
    writeAll(conn, serviceFrame(0x1, true, small));
    writeAll(conn, serviceFrame(0x1, true, completed));
    readMessages(conn, 1, 64u << 10, milliseconds(0));  // the pong
  });
  auto conn = DialWebSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE((*conn)->sendText(R"({"action":"run"})").ok());

  // Each message is read as the exchange reads it: views into the text where they can.
  const std::string* texts[] = {&bigJson, &bigJson, &escapedJson, &small, &completed};
  const std::string outputs[] = {big, big, big + "\t", "small", ""};
  protocol::ResponseReader reader;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    reader.release(kReadBufferKept);
    Result<std::string_view> got = (*conn)->receive();
    ASSERT_TRUE(got.ok()) << got.error().message();
    protocol::ResponseView v;
    ASSERT_TRUE(reader.read(*got, v).ok());
    EXPECT_TRUE(*got == *texts[i]);  // not EXPECT_EQ: a failure would print megabytes
    EXPECT_EQ(v.Output.size(), outputs[i].size());
    EXPECT_TRUE(v.Output == outputs[i]);
  }
  (*conn)->close();
}

// What a peer saw of the client's data frames until the connection ended.
struct FramesSeen {
  int frames = 0;
  int finals = 0;
  std::size_t payload = 0;
};

FramesSeen readFramesUntilTheEnd(LoopbackSocket conn) {
  FramesSeen seen;
  std::string buf;
  std::vector<char> piece(64u << 10);
  for (;;) {
    while (auto head = takeFrame(buf)) {
      ++seen.frames;
      seen.payload += head->payload;
      if (head->fin) ++seen.finals;
    }
    long n = readSome(conn, piece.data(), piece.size());
    if (n <= 0) return seen;
    buf.append(piece.data(), static_cast<std::size_t>(n));
  }
}

// One file's content: `size` bytes of 'c', read in pieces; a failure after `failAfter` bytes,
// or a pause of `pause` once `pauseAfter` bytes have been read.
struct ContentOfSize {
  std::size_t size = 0, at = 0;
  std::size_t failAfter = SIZE_MAX;
  std::size_t pauseAfter = SIZE_MAX;
  milliseconds pause{0};
  Result<std::size_t> read(char* buffer, std::size_t n) {
    if (at >= failAfter) return Error("read a.cu: input/output error");
    if (at >= pauseAfter) {
      std::this_thread::sleep_for(pause);
      pauseAfter = SIZE_MAX;
    }
    std::size_t k = std::min(n, size - at);
    std::fill(buffer, buffer + k, 'c');
    at += k;
    return k;
  }
};

// A message whose text is content, read in 256 KiB pieces while the frames go out, as a file's
// content is; reading stops once the connection has failed.
MessageWriter contentWriter(ContentOfSize& content) {
  return [&content](MessageSink& sink) -> Status {
    std::vector<char> piece(256u << 10);
    for (;;) {
      if (Status state = sink.state(); !state) return state;
      Result<std::size_t> got = content.read(piece.data(), piece.size());
      if (!got) return got.error();
      if (*got == 0) return {};
      sink.append(std::string_view(piece.data(), *got));
    }
  };
}

TEST(WebSocketConnection, FailedContentsLeaveTheMessageUnfinishedAndDropTheConnection) {
  FramesSeen seen;
  LoopbackPeer peer([&](LoopbackSocket conn, const std::string& request) {
    answerHandshake(conn, request);
    seen = readFramesUntilTheEnd(conn);
  });
  auto conn = DialWebSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  ContentOfSize content;
  content.size = 8u << 20;
  content.failAfter = 3u << 20;  // far more than the send queue holds: frames went out before
  Status sent = (*conn)->sendStreamed(SendPatience::kWatched, contentWriter(content));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "read a.cu: input/output error");
  peer.join();  // the connection was dropped by the send itself
  EXPECT_GT(seen.payload, 1u << 20);
  EXPECT_LT(seen.payload, 4u << 20);
  EXPECT_EQ(seen.finals, 0) << "a final frame would make the part pass for the whole";

  // Nothing can follow an unfinished message.
  EXPECT_FALSE((*conn)->sendText("{}").ok());
  EXPECT_FALSE((*conn)->receive().ok());
  (*conn)->close();
}

TEST(WebSocketConnection, TimeSpentReadingContentsIsNoStall) {
  // The stall watch counts only the time the sender waits for the service: a file that is slow
  // to read (a network file system) holds the bytes back, not the service.
  LoopbackPeer peer([](LoopbackSocket conn, const std::string& request) {
    answerHandshake(conn, request);
    readMessages(conn, 1, 64u << 10, milliseconds(0));
    writeAll(conn, textFrame(R"({"status":"completed"})"));
  });
  WebSocketLimits limits;
  limits.sendStall = milliseconds(300);
  auto conn = DialWebSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", nullptr, limits);
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  ContentOfSize content;
  content.size = 6u << 20;
  content.pauseAfter = 3u << 20;
  content.pause = milliseconds(1000);
  Status sent = (*conn)->sendStreamed(SendPatience::kWatched, contentWriter(content));
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  auto got = receiveResponse(**conn);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Status, "completed");
  (*conn)->close();
}

}  // namespace
}  // namespace zentavo::net
