#include <array>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "commands/upgrade_platform.h"
#include "commands/upgrade_steps.h"
#include "net/http_fetch.h"
#include "support/ascii.h"
#include "support/quote.h"
#include "support/terminal.h"

namespace zentavo::commands {

namespace {

// UTF-8 forms of the Unicode white-space characters; a byte string that matches one of these
// at an end of a text decodes to that character, so matching is enough.
// clang-format off
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    " ",            "\t",           "\n",           "\v",           "\f",
    "\r",           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};
// clang-format on

size_t leadingSpace(std::string_view s) {
  for (std::string_view w : kWhiteSpace) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (std::string_view w : kWhiteSpace) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view dropOneV(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

// One GET with no header of ours (the release host is not the service), with a limit on the
// body, and never from https down to plain http: whoever sits on the path could swap
// both the executable and its checksum. A status other than 200 decides even when its body
// cannot be read, as that body would not be used.
Result<net::HttpResponse> get(std::string_view url, std::size_t maxBodyBytes) {
  net::FetchOptions options;
  options.maxBodyBytes = maxBodyBytes;
  options.refuseHttpsToHttpRedirect = true;
  options.onlyBodyOf200 = true;
  return net::httpGet(url, net::HeaderSet{}, options);
}

// Only a download that matches the release's published checksum, and its signature when this
// build has a release key, may replace us. Nothing is fetched beyond the asset on a platform
// that cannot install it.
Status installUpdate(std::string_view data, std::string_view assetUrl,
                     std::string_view releasePublicKey) {
  Result<std::string> target = platform::installTarget();
  if (!target) return target.error().withKind(ErrorKind::kLocal);
  Result<std::string> checksum =
      downloadFile(std::string(assetUrl) + ".sha256", net::kChecksumBodyLimit);
  if (!checksum) return Error::wrap("fetching checksum", checksum.error());
  if (Status verified = verifyChecksum(data, *checksum); !verified) {
    return verified.error().withKind(ErrorKind::kRefused);
  }
  if (!releasePublicKey.empty()) {
    // A signature is 64 bytes, or 88 in base64: the small-file limit is ample.
    Result<std::string> signature =
        downloadFile(std::string(assetUrl) + ".sig", net::kChecksumBodyLimit);
    if (!signature) return Error::wrap("fetching signature", signature.error());
    if (Status verified = verifySignature(data, *signature, releasePublicKey); !verified) {
      return verified.error().withKind(ErrorKind::kRefused);
    }
  }
  if (Status replaced = platform::replaceFileAtomically(*target, data); !replaced) {
    return replaced.error().withKind(ErrorKind::kLocal);
  }
  return {};
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

bool versionsEqual(std::string_view a, std::string_view b) {
  return dropOneV(trimSpace(a)) == dropOneV(trimSpace(b));
}

bool isSafeVersion(std::string_view s) {
  if (s.size() > kMaxVersionBytes || s == "." || s == "..") return false;
  for (char c : s) {
    bool allowed = support::isAsciiAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string shownVersion(std::string_view s) {
  constexpr size_t kShown = 64;
  if (s.size() <= kShown) return support::quote(s);
  return support::quote(s.substr(0, kShown)) + " and " + std::to_string(s.size() - kShown) + " more bytes";
}

std::string assetName(std::string_view os, std::string_view arch, std::string_view suffix) {
  std::string name = "zentavo-";
  name.append(os).append("-").append(arch).append(suffix);
  return name;
}

std::string versionAddress(std::string_view releaseHost) {
  return "https://" + std::string(releaseHost) + "/latest";
}

std::string assetAddress(std::string_view releaseHost, std::string_view latest,
                         std::string_view asset) {
  return "https://" + std::string(releaseHost) + "/dist/" + std::string(latest) + "/" +
         std::string(asset);
}

Result<std::string> fetchLatestVersion(std::string_view releaseHost) {
  // A version text is a few bytes; the small-file limit of the release host is ample.
  Result<net::HttpResponse> answer = get(versionAddress(releaseHost), net::kChecksumBodyLimit);
  if (!answer) return answer.error();
  if (answer->status != 200) return Error("unexpected status code " + std::to_string(answer->status));
  std::string_view latest = trimSpace(answer->body);
  if (!isSafeVersion(latest)) {
    return Error("not a safe version text: " + shownVersion(latest), ErrorKind::kRefused);
  }
  return std::string(latest);
}

Result<std::string> downloadFile(std::string_view url, std::size_t maxBodyBytes) {
  Result<net::HttpResponse> answer = get(url, maxBodyBytes);
  if (!answer) return answer.error();
  if (answer->status != 200) {
    return Error("download failed with status code " + std::to_string(answer->status));
  }
  return std::move(answer->body);
}

Result<std::string> parseChecksum(std::string_view body) {
  std::string_view rest = trimSpace(body);
  size_t end = 0;
  while (end < rest.size() && leadingSpace(rest.substr(end)) == 0) ++end;
  std::string_view word = rest.substr(0, end);
  bool hex = word.size() == 64;
  for (char c : word) hex = hex && support::isLowerHexDigit(c);
  if (!hex) return Error("malformed checksum file: the first word is not a lower-case hex SHA-256");
  return std::string(word);
}

Status verifyChecksum(std::string_view data, std::string_view checksumFile) {
  Result<std::string> want = parseChecksum(checksumFile);
  if (!want) return want.error();
  std::string got = sha256Hex(data);
  if (got != *want) {
    return Error("checksum mismatch: the release states " + *want + ", the download has " + got);
  }
  return {};
}

std::string upgradeUsage(std::string_view releaseHost) {
  std::string text = R"(Usage: zentavo upgrade

Replaces this zentavo executable with the latest release from https://)";
  text.append(releaseHost);
  text += R"(, once the
download matches its published checksum (and its signature, when this build has a release
key). Needs network access to that host. Does nothing when the version is already the latest.
On Windows the release is downloaded but not installed: reinstall with install.sh.

Exit status:
  0  success (also help, version, "Already up-to-date", "No GPUs found.")
  1  the command ran and failed on its own terms: the program's final status is not a
     success word, a local file cannot be read, output was lost, an upgrade refused what
     it received (checksum, signature, version text, a redirect to plain http)
  2  a bad command line or an unusable ZENTAVO_SERVICE_URL
  3  the service, the release host or the network failed: no connection, TLS refused, a
     refused handshake, the connection lost before a final status, an HTTP error status
     or an answer that cannot be read
Unless the status is 0, the installed executable is left as it was.
)";
  return text;
}

Outcome UpgradeCommand(const Context& context) {
  const BuildInfo& build = context.build;
  // Any other word is ignored, but a request for help must never change the system.
  for (const std::string& arg : context.args) {
    if (arg == "-h" || arg == "--help" || arg == "help") {
      support::term::out(upgradeUsage(build.releaseHost));
      return kExitOk;
    }
  }
  // What an upgrade killed outright left behind goes first, whatever this one comes to.
  if (Result<std::string> target = platform::installTarget(); target) {
    platform::removeStaleNewFiles(*target);
  }
  std::string_view version = build.version;
  Result<std::string> latest = fetchLatestVersion(build.releaseHost);
  if (!latest) {
    support::term::errLine("Error checking latest version: " + latest.error().message());
    return failureStatus(latest.error());
  }
  if (versionsEqual(*latest, version)) {
    support::term::outLine("Already up-to-date");
    return kExitOk;
  }
  support::term::outLine("Upgrading zentavo from " + std::string(version) + " to " + *latest + "...");

  std::string url =
      assetAddress(build.releaseHost, *latest, assetName(build.os, build.arch, build.exeSuffix));
  Result<std::string> binary = downloadFile(url, net::kReleaseAssetBodyLimit);
  if (!binary) {
    support::term::errLine("Failed to download binary: " + binary.error().message());
    return failureStatus(binary.error());
  }
  if (Status installed = installUpdate(*binary, url, build.releasePublicKey); !installed) {
    support::term::errLine("Failed to install update: " + installed.error().message());
    return failureStatus(installed.error());
  }
  support::term::outLine(support::term::green("Successfully upgraded to " + *latest));
  return kExitOk;
}

}  // namespace zentavo::commands
