#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "support/error.h"

// The one TLS rule of HTTPS (libcurl, net/http_fetch.cpp) and WSS (OpenSSL through Asio,
// net/websocket_dial.cpp): the same trust, the same verification and the same words for a
// certificate that fails it, so `run` says why as `list-gpus` does.
namespace zentavo::net {

// Trust, OpenSSL's convention (which libcurl's CAINFO and CAPATH follow): the system's
// certificate file and folder, where SSL_CERT_FILE, when set, stands in place of the file and
// SSL_CERT_DIR (a list of folders, separated by ':', ';' on Windows) in place of the folder.
// On Debian the system's file and folder each hold all of its roots, so either variable alone
// adds to them. On Windows, whose roots are in its ROOT store, both add to that store.
// Verification is never turned off.
struct TlsTrust {
  std::string file;    // a PEM file of trusted certificates, "" for none
  std::string folder;  // folders of certificates under their hash names, as a list; "" for none
  bool fileNamedByEnvironment = false;
};

// The trust of this process. A variable that names something that does not exist, or the
// wrong kind of thing, or a file without a single certificate, fails with one line naming
// the variable, for example `SSL_CERT_FILE names a file that does not exist: "/x.pem"`, of
// kind ErrorKind::kLocal. A
// system location that is missing is left out.
Result<TlsTrust> tlsTrust();

// Loads trust into ctx's store, with the system's ROOT store on Windows. A file whose
// certificates cannot be loaded fails as unusableTrustFile words it.
Status addTlsTrust(SSL_CTX* ctx, const TlsTrust& trust);

// The error of a trust file whose certificates cannot be loaded (libcurl's
// CURLE_SSL_CACERT_BADFILE): "SSL_CERT_FILE names a file that holds no certificate: ...".
Error unusableTrustFile(const TlsTrust& trust);

// An OpenSSL verify callback's rule, as libcurl verifies: the chain first (preverified), then
// the leaf certificate against host (a name, or an IP address literal without brackets). A
// mismatch is recorded in ctx as X509_V_ERR_HOSTNAME_MISMATCH or X509_V_ERR_IP_ADDRESS_MISMATCH.
bool verifyCertificate(bool preverified, X509_STORE_CTX* ctx, const std::string& host);

// Why a certificate failed verification, the same for HTTPS and WSS:
// "tls: certificate verify failed: certificate has expired", or
// "tls: certificate verify failed: certificate is not valid for host NAME" for a certificate
// issued to another host. verifyResult is OpenSSL's X509_V_* code.
std::string certificateFailure(long verifyResult, std::string_view host);
std::string hostMismatchFailure(std::string_view host);

}  // namespace zentavo::net
