#pragma once

#include <openssl/ssl.h>

// The system's trusted root certificates, for TLS that the program sets up itself (the
// WebSocket) and for libcurl. SSL_CERT_FILE and SSL_CERT_DIR are added by the callers.
namespace zentavo::net {

// Adds the system's trusted roots to ctx's store: OpenSSL's default file and folder on POSIX,
// the ROOT certificate store on Windows. What cannot be read is left out; verification then
// fails on the untrusted certificate rather than here.
void addSystemRoots(SSL_CTX* ctx);

// The CURLOPT_SSL_OPTIONS bits that make libcurl trust the system's roots: none where its
// built-in certificate locations already are the system's.
long curlSystemRootOptions();

}  // namespace zentavo::net
