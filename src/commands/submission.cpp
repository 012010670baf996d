#include "commands/submission.h"

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "commands/input_end_notice.h"
#include "net/http_client.h"
#include "net/websocket.h"
#include "net/websocket_limits.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/uuid.h"
#include "support/ascii.h"
#include "support/paths.h"
#include "support/quote.h"
#include "support/stdin_input.h"
#include "support/terminal.h"

namespace zentavo::commands {
namespace {

// Sends req as one text message, its JSON written straight into the connection's frames.
Status sendRequest(net::WebSocketConnection& conn, const protocol::Request& req,
                   net::SendPatience patience) {
  return conn.sendStreamed(patience, [&req](net::MessageSink& sink) -> Status {
    protocol::writeRequest(req, sink);
    return {};
  });
}

// Sends each line of standard input as a "stdin" request for id, until the input ends or
// cannot be read. Lines end at a line feed (one carriage return before it is dropped); a last
// line without one still goes out. Lines of any length are sent whole. A program that reads its
// input late is no fault: a send waits while the connection's queue is full, and no more input
// is read meanwhile. Send failures are ignored: the exchange on the main thread reports the
// connection's fate.
// When notice is set, the end of the input is told as InputEndNotice says.
void forwardStdin(const std::shared_ptr<net::WebSocketConnection>& conn, protocol::Uuid id,
                  const std::shared_ptr<InputEndNotice>& notice) noexcept try {
  protocol::Request req;
  req.SubmissionID = id;
  req.Action = "stdin";
  std::string& line = req.Stdin;
  auto sendLine = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    (void)sendRequest(*conn, req, net::SendPatience::kUnlimited);
    line.clear();
  };

  std::unique_ptr<char[]> buffer(new char[64 * 1024]);
  for (;;) {
    long n = support::readStdin(buffer.get(), 64 * 1024);
    if (n <= 0) break;
    std::string_view chunk(buffer.get(), static_cast<std::size_t>(n));
    for (;;) {
      std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, lf));
      sendLine();
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!line.empty()) sendLine();
  if (notice) notice->waitAfterInputEnded();
} catch (const std::bad_alloc&) {
  // A line too long to hold: the rest of the input cannot be sent whole, so none is.
  support::term::errLine("cannot forward standard input: out of memory");
}

// The contents of the run's files, read as the request is written. Remembers which file
// failed, so that the failure is reported as the file's and not the connection's.
class OpenedFileContents final : public protocol::FileContents {
 public:
  explicit OpenedFileContents(std::vector<support::OpenedFile>& files) : files_(files) {}

  Result<std::size_t> read(std::size_t index, char* buffer, std::size_t n) override {
    Result<std::size_t> got = files_.at(index).read(buffer, n);
    if (!got) failed_ = &files_[index];
    return got;
  }

  // The file whose read failed, or nullptr.
  const support::OpenedFile* failed() const { return failed_; }

 private:
  std::vector<support::OpenedFile>& files_;
  const support::OpenedFile* failed_ = nullptr;
};

// File contents read only while the connection can still take them: nothing read after it
// failed could go out, so its failure ends the request at once.
class WhileConnected final : public protocol::FileContents {
 public:
  WhileConnected(net::MessageSink& frames, protocol::FileContents& files)
      : frames_(frames), files_(files) {}

  Result<std::size_t> read(std::size_t index, char* buffer, std::size_t n) override {
    if (Status state = frames_.state(); !state) return state.error();
    return files_.read(index, buffer, n);
  }

 private:
  net::MessageSink& frames_;
  protocol::FileContents& files_;
};

// Reads the next message as a response: resp's strings view the message or reader and stay
// valid until the next call.
Status receiveResponse(net::WebSocketConnection& conn, protocol::ResponseReader& reader,
                       protocol::ResponseView& resp) {
  // The previous response's views end here: buffers a large one left behind may go.
  reader.release(net::kReadBufferKept);
  // The message's own bytes: a large output is decoded where it lies, not copied.
  Result<std::span<char>> message = conn.receiveWritable();
  if (!message) return message.error();
  return reader.readInPlace(*message, resp);
}

// The final statuses that mean the program compiled and ran to a successful end; any other
// final status (a compile error, a crash, a time-out) fails the run.
bool isSuccessStatus(std::string_view status) {
  static constexpr std::string_view kSuccess[] = {"completed", "complete", "success", "succeeded",
                                                  "successful", "done", "finished", "ok"};
  for (std::string_view word : kSuccess) {
    if (support::asciiEqualFold(status, word)) return true;
  }
  return false;
}

// `run ended with status "STATUS"`, the status quoted and cut after 200 bytes.
std::string failedStatusLine(std::string_view status) {
  constexpr std::size_t kShown = 200;
  std::string line = "run ended with status " + support::quote(status.substr(0, kShown));
  if (status.size() > kShown) line += " ... (" + std::to_string(status.size() - kShown) + " more bytes not shown)";
  return line;
}

// A failure and its note, each a line of its own.
void reportFailure(std::string_view prefix, const Error& error) {
  support::term::errLine(std::string(prefix) + support::escapeControls(error.message()));
  if (!error.note().empty()) support::term::errLine(support::escapeControls(error.note()));
}

}  // namespace

Outcome executeSubmission(protocol::Request req, std::vector<support::OpenedFile> files,
                          const std::string& wsBase, const net::HTTPClient& client) {
  const std::string wsUrl = wsBase + "/ws/submit";

  auto userId = protocol::newRandomUuid();
  if (!userId) {
    support::term::errLine("cannot make a user ID: " + userId.error().message());
    return kExitFailure;
  }
  net::HeaderSet extra;
  extra.set("X-User-ID", protocol::toString(*userId));

  auto dialed = client.DialWebSocket(wsUrl, extra);
  if (!dialed) {
    reportFailure("Connection error: ", dialed.error());
    return failureStatus(dialed.error());
  }
  std::shared_ptr<net::WebSocketConnection> conn(std::move(dialed.value()));

  OpenedFileContents contents(files);
  Status sent = conn->sendStreamed(net::SendPatience::kWatched, [&](net::MessageSink& sink) {
    WhileConnected guarded(sink, contents);
    return protocol::writeRequest(req, sink, guarded);
  });
  if (!sent) {
    if (const support::OpenedFile* file = contents.failed()) {
      // A file name may hold anything, escape sequences included: never raw to the terminal.
      support::term::errLine(support::escapeControls("failed to read file " + file->path() + ": " +
                                                     sent.error().message()));
      conn->close();
      return kExitFailure;
    }
    // A close frame from the service ended the sending: a receive failure, as it says.
    reportFailure(sent.error().kind() == ErrorKind::kPeerClosed ? "Connection closed: "
                                                                 : "Failed to send payload: ",
                  sent.error());
    conn->close();
    return failureStatus(sent.error());
  }
  // The files are on the wire: neither the request nor the files are needed any more.
  req = protocol::Request();
  files.clear();

  bool forwarding = false;
  bool outputLost = false;
  int status = kExitService;  // until a final status arrives
  // Only a person at a terminal needs the notice; nobody waits on it elsewhere.
  std::shared_ptr<InputEndNotice> notice;
  if (support::term::stderrIsTerminal()) notice = std::make_shared<InputEndNotice>();
  protocol::ResponseReader reader;
  protocol::ResponseView resp;  // views valid until the next receive
  for (;;) {
    if (Status got = receiveResponse(*conn, reader, resp); !got) {
      reportFailure("Connection closed: ", got.error());
      break;
    }
    if (notice) notice->activity();
    if (!forwarding && !resp.SubmissionID.isNil()) {
      forwarding = true;
      try {
        std::thread(forwardStdin, conn, resp.SubmissionID, notice).detach();
      } catch (const std::system_error& e) {
        support::term::errLine(std::string("cannot forward standard input: ") + e.what());
      }
    }
    support::term::WriteResult written = support::term::WriteResult::kWritten;
    if (resp.Type == "stdout") {
      written = support::term::out(resp.Output);
    } else if (resp.Type == "stderr") {
      written = support::term::errRed(resp.Output);
    }
    if (written != support::term::WriteResult::kWritten) {
      // Like cat: a reader that left is no news, any other lost output is, once.
      if (written == support::term::WriteResult::kFailed && !outputLost) {
        support::term::errLine(std::string("zentavo: ") +
                               (resp.Type == "stdout" ? "standard output: " : "standard error: ") +
                               support::term::writeFailureReason());
      }
      outputLost = true;
    }
    // Like cat, stop when the reader of our output has gone: nobody sees the rest.
    if (written == support::term::WriteResult::kClosedPipe && resp.Type == "stdout") {
      status = kExitFailure;
      break;
    }
    if (!resp.Status.empty() && resp.Status != "running") {
      status = isSuccessStatus(resp.Status) ? kExitOk : kExitFailure;
      if (notice) notice->runEnded();
      if (status != kExitOk) support::term::errLine(failedStatusLine(resp.Status));
      break;
    }
  }
  if (notice) notice->runEnded();
  conn->close();
  if (outputLost && status == kExitOk) status = kExitFailure;
  return Outcome(status, forwarding);
}

}  // namespace zentavo::commands
