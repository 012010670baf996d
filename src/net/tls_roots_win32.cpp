#include "net/tls_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace zentavo::net {

SystemRootFiles systemRootFiles() { return {}; }

void addSystemRootStore(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    // A certificate already in the store is refused with an error that changes nothing.
    X509_STORE_add_cert(store, x509);
    X509_free(x509);
  }
  CertCloseStore(roots, 0);
  ERR_clear_error();
}

long curlSystemRootOptions() { return CURLSSLOPT_NATIVE_CA; }

// The path as std::getenv gives it, in the ANSI code page.
char folderListSeparator() { return ';'; }

PathKind pathKind(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder : PathKind::kFile;
}

}  // namespace zentavo::net
