#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

// The steps of `upgrade`, apart so that each can be tested on its own.
namespace zentavo::commands {

// s without leading and trailing white space: space, \t \n \v \f \r and the other Unicode
// white-space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) in UTF-8. Bytes that are not UTF-8 are not white space.
std::string_view trimSpace(std::string_view s);

// True when a and b name the same version: trimmed, one leading lower-case "v" dropped from
// each, then equal byte for byte. Nothing else is normalised.
bool versionsEqual(std::string_view a, std::string_view b);

// "zentavo-<os>-<arch><suffix>".
std::string assetName(std::string_view os, std::string_view arch, std::string_view suffix);

// "https://<host>/latest" and "https://<host>/dist/<latest>/<asset>", nothing escaped.
std::string versionAddress(std::string_view releaseHost);
std::string assetAddress(std::string_view releaseHost, std::string_view latest, std::string_view asset);

// The trimmed version text from the release host, or "unexpected status code N", or the
// transport's error unchanged.
Result<std::string> fetchLatestVersion(std::string_view releaseHost);

// The whole body of a 200 answer, or "download failed with status code N", or the
// transport's error unchanged.
Result<std::string> downloadFile(std::string_view url);

// Lower-case hex SHA-256 of data.
std::string sha256Hex(std::string_view data);

// The checksum named by the first word of a ".sha256" file: exactly 64 lower-case hex digits.
Result<std::string> parseChecksum(std::string_view body);

// Succeeds when data hashes to the checksum that checksumFile states.
Status verifyChecksum(std::string_view data, std::string_view checksumFile);

// Puts data in place of the running executable. On Windows this always fails: the user is
// told to reinstall. Elsewhere see replaceFileAtomically.
Status replaceCurrentExecutable(std::string_view data);

#if !defined(_WIN32)
// Writes data to a new file in path's folder (mode 0755), syncs it, and renames it over
// path. On failure path is left as it was and the new file is removed.
Status replaceFileAtomically(const std::string& path, std::string_view data);
#endif

}  // namespace zentavo::commands
