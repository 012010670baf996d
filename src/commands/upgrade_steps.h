#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

// The steps of `upgrade`, apart so that each can be tested on its own. The steps that touch the
// installed file are per platform, in upgrade_platform.h.
namespace zentavo::commands {

// s without leading and trailing white space: space, \t \n \v \f \r and the other Unicode
// white-space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) in UTF-8. Bytes that are not UTF-8 are not white space.
std::string_view trimSpace(std::string_view s);

// True when a and b name the same version: trimmed, one leading lower-case "v" dropped from
// each, then equal byte for byte. Nothing else is normalised.
bool versionsEqual(std::string_view a, std::string_view b);

// True for a version text that may be printed or put into an address: one safe path segment
// of at most kMaxVersionBytes, only [0-9A-Za-z._+-], neither "." nor "..". Anything the release
// host calls a version within that ("V1.2.0", "vv1.2.0", even "") is taken as it is: the host
// answers for its own addresses, and a text that is not a segment could lead elsewhere.
inline constexpr std::size_t kMaxVersionBytes = 64;
bool isSafeVersion(std::string_view s);

// A version text from outside, fit for a message: quoted with every control or non-printing
// character escaped, cut after 64 bytes with a count of the rest.
std::string shownVersion(std::string_view s);

// "zentavo-<os>-<arch><suffix>".
std::string assetName(std::string_view os, std::string_view arch, std::string_view suffix);

// "https://<host>/latest" and "https://<host>/dist/<latest>/<asset>"; latest must be a safe
// version text, so nothing in it needs escaping.
std::string versionAddress(std::string_view releaseHost);
std::string assetAddress(std::string_view releaseHost, std::string_view latest,
                         std::string_view asset);

// The trimmed version text from the release host, or "unexpected status code N", or the
// transport's error unchanged, or "not a safe version text: ..." (ErrorKind::kRefused) for
// any other text.
Result<std::string> fetchLatestVersion(std::string_view releaseHost);

// The whole body of a 200 answer, or "download failed with status code N", or the
// transport's error unchanged (also for a body over maxBodyBytes, or a redirect from https
// to plain http).
Result<std::string> downloadFile(std::string_view url, std::size_t maxBodyBytes);

// Lower-case hex SHA-256 of data.
std::string sha256Hex(std::string_view data);

// The checksum named by the first word of a ".sha256" file: exactly 64 lower-case hex digits.
Result<std::string> parseChecksum(std::string_view body);

// Succeeds when data hashes to the checksum that checksumFile states.
Status verifyChecksum(std::string_view data, std::string_view checksumFile);

// The bytes that standard base64 text (with its padding, no line breaks) stands for.
Result<std::string> decodeBase64(std::string_view text);

// The 64-byte Ed25519 signature in a ".sig" file: the raw bytes, or their base64 text
// (white space around it allowed).
Result<std::string> parseSignature(std::string_view body);

// Succeeds when signatureFile holds an Ed25519 signature of data by the key whose 32 raw
// bytes publicKeyBase64 encodes.
Status verifySignature(std::string_view data, std::string_view signatureFile,
                       std::string_view publicKeyBase64);

// The usage of `upgrade`, printed for `upgrade -h`, `--help` and `help`.
std::string upgradeUsage(std::string_view releaseHost);

}  // namespace zentavo::commands
