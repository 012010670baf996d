#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace zentavo::net {
class HTTPClient;
}

// The command handlers. Each prints its own outcome and hands main an Outcome; only main ends
// the process.
namespace zentavo::commands {

// What a script may act on: its own failure (1), a mistake in how it called us (2), or a
// failure of the service, the release host or the network between (3), which a retry may mend.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,  // the command ran and failed on its own terms: a run that did not succeed,
                     // a local file, lost output, an upgrade refused for what it received
  kExitUsage = 2,    // a bad command line or an unusable ZENTAVO_SERVICE_URL
  kExitService = 3,  // no connection, TLS, a refused handshake, a lost connection, an HTTP
                     // error status or an answer that cannot be read
};

// The exit status of a failure met while talking to the service or the release host, by its
// kind: kExitUsage for an address that cannot be used (kInvalidRequest, kMalformedUrl),
// kExitFailure for a cause on this machine or a refusal of what was received (kLocal,
// kRefused), kExitService for every other kind.
int failureStatus(const Error& error);

// What a handler leaves for main.
struct Outcome {
  Outcome(int status) : status(status) {}  // NOLINT: a plain status is the common case
  Outcome(int status, bool threadsStillRunning) : status(status), threadsStillRunning(threadsStillRunning) {}

  int status = kExitOk;
  // A thread of the command may still be blocked (the stdin forwarder in read()); returning
  // through static destructors could free what it uses, so main ends the process at once.
  bool threadsStillRunning = false;
};

// Values fixed when the executable was built; each executable links one set.
struct BuildInfo {
  std::string_view version;             // e.g. "1.2.0"
  std::string_view defaultServiceHost;  // host[:port] when ZENTAVO_SERVICE_URL is unset or empty
  std::string_view releaseHost;         // host[:port] asked by `upgrade`, always over HTTPS
  std::string_view releasePublicKey;    // base64 Ed25519 key releases are signed with, or ""
  std::string_view os;                  // "linux", "windows"
  std::string_view arch;                // "amd64", "arm64"
  std::string_view exeSuffix;           // "" or ".exe"
  bool testTiming = false;              // reads ZENTAVO_TEST_TIMING (the test-hosts builds only)
};

// The service's base addresses: HTTP ("http[s]://X/api/v1") and WebSocket ("ws[s]://X/api/v1").
struct ServiceAddress {
  std::string apiBase;
  std::string webSocketBase;
};

// Everything a handler may use. client is null for commands that do not contact the service.
struct Context {
  std::vector<std::string> args;  // after the command word
  const BuildInfo& build;
  ServiceAddress service;
  net::HTTPClient* client = nullptr;
};

// A bad command line: message on stderr, then the help screen on stdout. Returns kExitUsage,
// or kExitOk for a help request, which is not a failure.
int reportUsageError(std::string_view message, bool helpRequested = false);
// The same with hints, each a line of its own after the message.
int reportUsageMistake(std::string_view message, const std::vector<std::string>& hints);
// An argument that names no command: "unknown command: WORD", the hint `did you mean "W"?`
// when one of words is the closest to it within two edits (support::closestWord), the help
// screen; kExitUsage.
int reportUnknownCommand(std::string_view word, const std::vector<std::string_view>& words);
// `did you mean "WORD"?`
std::string didYouMean(std::string_view word);
Outcome HelpCommand(const Context& context);
Outcome VersionCommand(const Context& context);
Outcome RunCommand(const Context& context);
Outcome ListGPUsCommand(const Context& context);
Outcome CUDAVersionCommand(const Context& context);
Outcome UpgradeCommand(const Context& context);

}  // namespace zentavo::commands
