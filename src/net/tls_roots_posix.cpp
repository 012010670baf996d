#include "net/tls_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace zentavo::net {

void addSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_load_verify_locations(ctx, X509_get_default_cert_file(), X509_get_default_cert_dir());
  ERR_clear_error();
}

long curlSystemRootOptions() { return 0; }

}  // namespace zentavo::net
