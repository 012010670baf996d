#include "net/tls_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "net/tls_roots.h"
#include "support/quote.h"

namespace zentavo::net {
namespace {

constexpr const char* kFileVariable = "SSL_CERT_FILE";
constexpr const char* kFolderVariable = "SSL_CERT_DIR";

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Error namedFileError(const std::string& path, std::string_view what) {
  return Error(std::string(kFileVariable) + " names " + std::string(what) + ": " + support::quote(path),
               ErrorKind::kLocal);
}

// Whether the file opens and holds at least one certificate; only the first is read.
enum class FileContent { kUnreadable, kNoCertificate, kCertificate };
FileContent firstCertificate(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!bio) {
    ERR_clear_error();
    return FileContent::kUnreadable;
  }
  X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (cert == nullptr) return FileContent::kNoCertificate;
  X509_free(cert);
  return FileContent::kCertificate;
}

}  // namespace

Result<TlsTrust> tlsTrust() {
  SystemRootFiles system = systemRootFiles();
  TlsTrust trust;
  if (const char* file = environment(kFileVariable)) {
    trust.file = file;
    trust.fileNamedByEnvironment = true;
    switch (pathKind(trust.file)) {
      case PathKind::kMissing:
        return namedFileError(trust.file, "a file that does not exist");
      case PathKind::kFolder:
        return namedFileError(trust.file, "a folder, not a file");
      case PathKind::kFile:
        break;
    }
    switch (firstCertificate(trust.file)) {
      case FileContent::kUnreadable:
        return namedFileError(trust.file, "a file that cannot be read");
      case FileContent::kNoCertificate:
        return namedFileError(trust.file, "a file that holds no certificate");
      case FileContent::kCertificate:
        break;
    }
  } else if (!system.file.empty() && pathKind(system.file) == PathKind::kFile) {
    trust.file = system.file;
  }
  if (const char* folders = environment(kFolderVariable)) {
    // A list, as OpenSSL reads it; each folder must exist.
    std::string_view rest = folders;
    while (!rest.empty()) {
      std::size_t end = std::min(rest.find(folderListSeparator()), rest.size());
      std::string folder(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (folder.empty()) continue;
      switch (pathKind(folder)) {
        case PathKind::kMissing:
          return Error(std::string(kFolderVariable) + " names a folder that does not exist: " + support::quote(folder),
                       ErrorKind::kLocal);
        case PathKind::kFile:
          return Error(std::string(kFolderVariable) + " names a file, not a folder: " + support::quote(folder),
                       ErrorKind::kLocal);
        case PathKind::kFolder:
          break;
      }
      if (!trust.folder.empty()) trust.folder += folderListSeparator();
      trust.folder += folder;
    }
  } else if (!system.folder.empty() && pathKind(system.folder) == PathKind::kFolder) {
    trust.folder = system.folder;
  }
  return trust;
}

Error unusableTrustFile(const TlsTrust& trust) {
  if (trust.fileNamedByEnvironment) return namedFileError(trust.file, "a file that holds no certificate");
  return Error("cannot load the system's certificates from " + support::quote(trust.file), ErrorKind::kLocal);
}

Status addTlsTrust(SSL_CTX* ctx, const TlsTrust& trust) {
  addSystemRootStore(ctx);
  bool fileLoaded = trust.file.empty() || SSL_CTX_load_verify_locations(ctx, trust.file.c_str(), nullptr) == 1;
  if (!trust.folder.empty()) SSL_CTX_load_verify_locations(ctx, nullptr, trust.folder.c_str());
  ERR_clear_error();
  // libcurl refuses such a file as well (unusableTrustFile).
  if (!fileLoaded) return unusableTrustFile(trust);
  return {};
}

bool verifyCertificate(bool preverified, X509_STORE_CTX* ctx, const std::string& host) {
  if (!preverified) return false;
  if (X509_STORE_CTX_get_error_depth(ctx) > 0) return true;
  X509* leaf = X509_STORE_CTX_get_current_cert(ctx);
  // -1: host is not an IP address literal, so it is a name.
  int matched = X509_check_ip_asc(leaf, host.c_str(), 0);
  bool isAddress = matched >= 0;
  if (!isAddress) matched = X509_check_host(leaf, host.data(), host.size(), 0, nullptr);
  if (matched == 1) return true;
  X509_STORE_CTX_set_error(ctx, isAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
  return false;
}

std::string hostMismatchFailure(std::string_view host) {
  return "tls: certificate verify failed: certificate is not valid for host " + std::string(host);
}

std::string certificateFailure(long verifyResult, std::string_view host) {
  if (verifyResult == X509_V_ERR_HOSTNAME_MISMATCH || verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return hostMismatchFailure(host);
  }
  return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verifyResult);
}

}  // namespace zentavo::net
