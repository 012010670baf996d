#include "net/tls_trust.h"

#include <openssl/x509.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "temp_dir.h"
#include "test_certificate.h"

namespace zentavo::net {
namespace {

using testing::ScopedEnv;

TEST(TlsTrust, EnvironmentLocationsStandInForTheSystemsOrFailNamingTheVariable) {
  testing::TempDir dir;
  testing::TestCertificate cert;
  const std::string& pem = cert.pemFile();
  dir.file("empty.pem", "not a certificate\n");
  dir.file("hashed/placeholder");
  const std::string missing = dir / "missing";
  struct Case {
    const char* name;
    std::optional<std::string> file, folder;
    std::string error;  // "" when accepted
  } cases[] = {
      {"a file of certificates", pem, std::nullopt, ""},
      {"a folder", std::nullopt, dir / "hashed", ""},
      {"both", pem, dir / "hashed", ""},
      {"empty values count as unset", std::string(), std::string(), ""},
      {"a missing file", missing, std::nullopt,
       "SSL_CERT_FILE names a file that does not exist: \"" + missing + "\""},
      {"a folder as the file", dir.path(), std::nullopt,
       "SSL_CERT_FILE names a folder, not a file: \"" + dir.path() + "\""},
      {"a file without a certificate", dir / "empty.pem", std::nullopt,
       "SSL_CERT_FILE names a file that holds no certificate: \"" + (dir / "empty.pem") + "\""},
      {"a missing folder", std::nullopt, missing,
       "SSL_CERT_DIR names a folder that does not exist: \"" + missing + "\""},
      {"a missing folder beside a good file", pem, missing,
       "SSL_CERT_DIR names a folder that does not exist: \"" + missing + "\""},
      {"a file as the folder", std::nullopt, pem, "SSL_CERT_DIR names a file, not a folder: \"" + pem + "\""},
      {"a list of folders", std::nullopt, dir.path() + ":" + (dir / "hashed") + ":", ""},
      {"a list with a missing folder", std::nullopt, (dir / "hashed") + ":" + missing,
       "SSL_CERT_DIR names a folder that does not exist: \"" + missing + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv folder("SSL_CERT_DIR", c.folder);
    auto trust = tlsTrust();
    if (!c.error.empty()) {
      ASSERT_FALSE(trust.ok());
      EXPECT_EQ(trust.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(trust.ok()) << trust.error().message();
    bool named = c.file && !c.file->empty();
    EXPECT_EQ(trust->fileNamedByEnvironment, named);
    if (named) {
      EXPECT_EQ(trust->file, *c.file);
    }
    if (c.folder && !c.folder->empty()) {
      std::string folders = *c.folder;
      if (folders.back() == ':') folders.pop_back();  // an empty element is left out
      EXPECT_EQ(trust->folder, folders);
    }
    // The same trust loads into a TLS context of the program's own.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    Status added = addTlsTrust(ctx, *trust);
    EXPECT_TRUE(added.ok()) << added.error().message();
    SSL_CTX_free(ctx);
  }
}

TEST(TlsTrust, OneWordingForCertificateFailures) {
  EXPECT_EQ(certificateFailure(X509_V_ERR_CERT_HAS_EXPIRED, "h.test"),
            "tls: certificate verify failed: certificate has expired");
  EXPECT_EQ(certificateFailure(X509_V_ERR_HOSTNAME_MISMATCH, "h.test"),
            "tls: certificate verify failed: certificate is not valid for host h.test");
  EXPECT_EQ(certificateFailure(X509_V_ERR_IP_ADDRESS_MISMATCH, "::1"),
            "tls: certificate verify failed: certificate is not valid for host ::1");
  EXPECT_EQ(hostMismatchFailure("127.0.0.1"), "tls: certificate verify failed: certificate is not valid for host 127.0.0.1");
}

}  // namespace
}  // namespace zentavo::net
