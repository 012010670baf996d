#include "commands/submission.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "commands/commands.h"
#include "net/http_client.h"
#include "net/websocket.h"
#include "protocol/uuid.h"
#include "support/stdin_input.h"
#include "support/terminal.h"

namespace zentavo::commands {
namespace {

// Sends each line of standard input as a "stdin" request for id, until the input ends or
// cannot be read. Lines end at a line feed (one carriage return before it is dropped); a last
// line without one still goes out. Lines of any length are sent whole. Send failures are
// ignored: the exchange on the main thread reports the connection's fate.
void forwardStdin(const std::shared_ptr<net::WebSocketConnection>& conn, protocol::Uuid id) {
  protocol::Request req;
  req.SubmissionID = id;
  req.Action = "stdin";
  std::string& line = req.Stdin;
  auto sendLine = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    (void)conn->send(req);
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
}

// The forwarder may be blocked in read() or in the middle of a send, and the connection's
// I/O state lives as long as it does; returning through main's static destructors while it
// runs could free what it uses. Output is written unbuffered, so ending here loses nothing.
[[noreturn]] void endProcessWhileForwarding(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int executeSubmission(protocol::Request req, const std::string& serviceUrl, const net::HTTPClient& client) {
  const std::string wsURL = serviceUrl + "/api/v1/ws/submit";

  auto userId = protocol::newRandomUuid();
  if (!userId) {
    term::errLine("cannot make a user ID: " + userId.error().message());
    return kExitFailure;
  }
  net::HeaderSet extra;
  extra.set("X-User-ID", protocol::toString(*userId));

  auto dialed = client.DialWebSocket(wsURL, extra);
  if (!dialed) {
    term::errLine("Connection error: " + dialed.error().message());
    return kExitFailure;
  }
  std::shared_ptr<net::WebSocketConnection> conn(std::move(dialed.value()));

  if (Status sent = conn->send(req); !sent) {
    term::errLine("Failed to send payload: " + sent.error().message());
    conn->close();
    return kExitFailure;
  }
  // The files are on the wire; their memory is not needed for the rest of the run.
  req = protocol::Request();

  bool forwarding = false;
  int status = kExitOk;
  for (;;) {
    protocol::Response resp;
    if (Status got = conn->receive(resp); !got) {
      term::errLine("Connection closed: " + got.error().message());
      status = kExitFailure;
      break;
    }
    if (!forwarding && !resp.SubmissionID.isNil()) {
      forwarding = true;
      try {
        std::thread(forwardStdin, conn, resp.SubmissionID).detach();
      } catch (const std::system_error& e) {
        term::errLine(std::string("cannot forward standard input: ") + e.what());
      }
    }
    if (resp.Type == "stdout") {
      term::out(resp.Output);
    } else if (resp.Type == "stderr") {
      term::err(term::red(resp.Output));
    }
    if (!resp.Status.empty() && resp.Status != "running") break;
  }
  conn->close();
  if (forwarding) endProcessWhileForwarding(status);
  return status;
}

}  // namespace zentavo::commands
