#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "commands/upgrade_steps.h"

namespace zentavo::commands {
namespace {

TEST(Upgrade, VersionsEqual) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      // clang-format off
      {"v1.2.0\n", "1.2.0", true},
      {" \t1.2.0\r\n ", "1.2.0", true},
      {"\xC2\xA0" "1.2.0\xE3\x80\x80", "1.2.0", true},       // no-break space, ideographic space
      {"\xC2\x85v1.2.0\xE2\x80\xA8\v\f", "1.2.0", true},      // NEL, line separator
      {"\xE2\x80\x8A\xE2\x81\x9F" "1.2.0", "v1.2.0", true},   // hair space, math space
      {"V1.2.0", "1.2.0", false},
      {"vv1.2.0", "1.2.0", false},
      {"vv1.2.0", "v1.2.0", false},
      {"v1.2.0", "vv1.2.0", false},
      {"1.1.0", "1.2.0", false},
      {"1.2", "1.2.0", false},
      {"\xE2\x80\x8B" "1.2.0", "1.2.0", false},  // zero-width space is not white space
      {"\xEF\xBB\xBF" "1.2.0", "1.2.0", false},  // nor is a byte-order mark
      {"1.2.0\xC2", "1.2.0", false},             // a broken UTF-8 tail is kept
      {"1.2.0\xA0", "1.2.0", false},             // a lone continuation byte is not NBSP
      {"1. 2.0", "1.2.0", false},
      {"", "", true},
      {" v ", "", true},
      {"", "1.2.0", false},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_EQ(versionsEqual(c.a, c.b), c.want);
    EXPECT_EQ(versionsEqual(c.b, c.a), c.want);
  }
}

TEST(Upgrade, TrimKeepsInnerTextAndLeadingV) {
  EXPECT_EQ(trimSpace(" \xC2\xA0v1.3.0 beta\n\xE2\x80\x80"), "v1.3.0 beta");
  EXPECT_EQ(trimSpace("\n\t \xE2\x80\xA9"), "");
  EXPECT_EQ(trimSpace("\xE2\x80"), "\xE2\x80");  // a truncated space stays
}

TEST(Upgrade, SafeVersions) {
  const std::string longest(kMaxVersionBytes, '9');
  const std::string safe[] = {
      "1.2.3", "v1.2.3", "V1.2.3", "vv1.2.3", "", "1", "1.2.3.4", "1..3", "...", "1.2.3_x",
      "1.2.3-rc.1+build.7", "v1.3.0-beta.2+exp.sha.5114f85", "-", longest,
  };
  for (const std::string& v : safe) EXPECT_TRUE(isSafeVersion(v)) << v;
  const std::string refused[] = {
      ".", "..", "../../evil", "1.3.0/sub", "1.3.0\\sub", " 1.2.3", "1.2.3 ", "1 2", "x?",
      "1.2.3?x", "1.2.3#x", "1.2.3%2f", "1.2.3:x", "1.2.3\r\n", "1.2.3\t", "1.2.3\x1b[31m",
      "\xEF\xBC\x91.2.3", "1.2.3-r\xC3\xA9", std::string("1.2\0.3", 6), longest + "9",
  };
  for (const std::string& v : refused) EXPECT_FALSE(isSafeVersion(v)) << testing::PrintToString(v);
}

TEST(Upgrade, ShownVersionEscapesAndCuts) {
  EXPECT_EQ(shownVersion("1.3.0\r\n\x1b[2J"), "\"1.3.0\\r\\n\\x1b[2J\"");
  EXPECT_EQ(shownVersion(""), "\"\"");
  EXPECT_EQ(shownVersion(std::string(64, 'a') + "\nbc"),
            "\"" + std::string(64, 'a') + "\" and 3 more bytes");
}

TEST(Upgrade, UsageNamesHostNetworkAndExitStatuses) {
  std::string usage = upgradeUsage("get.example:8443");
  EXPECT_TRUE(usage.starts_with("Usage: zentavo upgrade\n")) << usage;
  EXPECT_NE(usage.find("https://get.example:8443"), std::string::npos) << usage;
  EXPECT_NE(usage.find("network"), std::string::npos) << usage;
  EXPECT_NE(usage.find("Exit status:\n  0  success"), std::string::npos) << usage;
}

TEST(Upgrade, AssetNamesAndAddresses) {
  EXPECT_EQ(assetName("windows", "amd64", ".exe"), "zentavo-windows-amd64.exe");
  EXPECT_EQ(assetName("darwin", "arm64", ""), "zentavo-darwin-arm64");
  EXPECT_EQ(assetAddress("127.0.0.1:29612", "1.3.0", "zentavo-linux-amd64"),
            "https://127.0.0.1:29612/dist/1.3.0/zentavo-linux-amd64");
  EXPECT_EQ(assetAddress("get.example", "v1.3.0-rc.1", "zentavo-windows-amd64.exe"),
            "https://get.example/dist/v1.3.0-rc.1/zentavo-windows-amd64.exe");
  EXPECT_EQ(versionAddress("get.example:8443"), "https://get.example:8443/latest");
}

TEST(Upgrade, Sha256KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string("\0\xff", 2)),
            "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

TEST(Upgrade, ChecksumFiles) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {abc, true},
      {abc + "  zentavo-linux-amd64\n", true},
      {abc + "\tzentavo-linux-amd64", true},
      {"\n  " + abc + "\n", true},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},
      {abc.substr(1), false},
      {abc + "0", false},
      {abc + "*zentavo-linux-amd64", false},
      {"zentavo-linux-amd64 " + abc, false},
      {"", false},
      {"   \n", false},
      {"<html>Not Found</html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    Result<std::string> sum = parseChecksum(c.body);
    ASSERT_EQ(sum.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*sum, abc);
      EXPECT_TRUE(verifyChecksum("abc", c.body).ok());
    } else {
      EXPECT_EQ(sum.error().message(),
                "malformed checksum file: the first word is not a lower-case hex SHA-256");
    }
  }
}

TEST(Upgrade, ChecksumMismatchNamesBoth) {
  Status s =
      verifyChecksum("abd", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad x\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "checksum mismatch: the release states "
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad, the download has " +
                sha256Hex("abd"));
}

TEST(Upgrade, Base64) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"AP8=", true, std::string("\0\xff", 2)},
      {"YQ=", false, ""},
      {"YQ", false, ""},
      {"Y===", false, ""},
      {"YW=j", false, ""},
      {"YW Jj", false, ""},
      {"YWJj\n", false, ""},
      {"YW-j", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Result<std::string> got = decodeBase64(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.bytes);
    }
  }
}

// A fresh Ed25519 key pair for the signature tests.
class Signatures : public testing::Test {
 protected:
  void SetUp() override { key_ = makeKey(); }
  void TearDown() override { EVP_PKEY_free(key_); }

  static EVP_PKEY* makeKey() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    return key;
  }

  static std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }

  static std::string publicKey(EVP_PKEY* key) {
    std::string raw(32, '\0');
    size_t n = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &n), 1);
    return base64(raw);
  }

  static std::string sign(EVP_PKEY* key, const std::string& data) {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  EVP_PKEY* key_ = nullptr;
};

TEST_F(Signatures, VerifyRawOrBase64AndRefuseEverythingElse) {
  const std::string data = "release asset\n";
  const std::string sig = sign(key_, data);
  const std::string pub = publicKey(key_);
  const std::string bad = "malformed signature file: not a 64-byte Ed25519 signature or its base64";
  const std::string wrong = "bad signature: the download is not signed by this build's release key";
  EVP_PKEY* other = makeKey();
  std::string flipped = sig;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  // GCC 12 takes `" " + std::string&&` for an overlapping copy (a -Wrestrict false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  const std::string spacedBase64 = " " + base64(sig) + "\r\n";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  struct Case {
    const char* name;
    std::string data, signatureFile, key, error;
  } cases[] = {
      {"raw", data, sig, pub, ""},
      {"base64", data, base64(sig), pub, ""},
      {"base64 with line feed", data, spacedBase64, pub, ""},
      {"other data", data + "x", sig, pub, wrong},
      {"flipped bit", data, flipped, pub, wrong},
      {"other key", data, sign(other, data), pub, wrong},
      {"empty", data, "", pub, bad},
      {"short", data, sig.substr(1), pub, bad},
      {"long", data, sig + "\n", pub, bad},
      {"base64 of 63 bytes", data, base64(sig.substr(1)), pub, bad},
      {"html", data, "<html>404</html>", pub, bad},
      {"key not base64", data, sig, "not a key", "this build's release key is not the base64 of a 32-byte Ed25519 public key"},
      {"key too short", data, sig, base64(std::string(31, 'k')), "this build's release key is not the base64 of a 32-byte Ed25519 public key"},
  };
  EVP_PKEY_free(other);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = verifySignature(c.data, c.signatureFile, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zentavo::commands
