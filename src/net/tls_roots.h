#pragma once

#include <openssl/ssl.h>

#include <string>

// The system's trusted root certificates as each platform keeps them, and the one file-system
// question the trust rule asks. net/tls_trust.cpp joins them with SSL_CERT_FILE and
// SSL_CERT_DIR into the one trust of HTTPS and WSS.
namespace zentavo::net {

// Where the system keeps its roots in files: OpenSSL's default certificate file and folder on
// POSIX; none on Windows, whose roots are in its certificate store.
struct SystemRootFiles {
  std::string file;
  std::string folder;
};
SystemRootFiles systemRootFiles();

// Adds the roots that are not kept in files to ctx's store: the ROOT certificate store on
// Windows, nothing on POSIX. What cannot be read is left out; verification then fails on the
// untrusted certificate rather than here.
void addSystemRootStore(SSL_CTX* ctx);

// The CURLOPT_SSL_OPTIONS bits that make libcurl trust the same store: CURLSSLOPT_NATIVE_CA
// on Windows, none on POSIX.
long curlSystemRootOptions();

// What separates the folders of a list such as SSL_CERT_DIR's: ':' on POSIX, ';' on Windows
// (OpenSSL's own separator).
char folderListSeparator();

enum class PathKind { kMissing, kFile, kFolder };

// What path names (after following links). Anything that exists and is not a folder counts as
// a file.
PathKind pathKind(const std::string& path);

}  // namespace zentavo::net
