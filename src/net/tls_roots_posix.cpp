#include "net/tls_roots.h"

#include <sys/stat.h>

#include <openssl/x509.h>

namespace zentavo::net {

SystemRootFiles systemRootFiles() { return {X509_get_default_cert_file(), X509_get_default_cert_dir()}; }

void addSystemRootStore(SSL_CTX*) {}

long curlSystemRootOptions() { return 0; }

char folderListSeparator() { return ':'; }

PathKind pathKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kFile;
}

}  // namespace zentavo::net
