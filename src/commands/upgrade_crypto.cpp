/*
 * Hashes a download with SHA-256 and checks its Ed25519 signature through OpenSSL's EVP functions.
 * verifySignature decodes the key first, then the signature, and passes their raw bytes on only
 * once both lengths fit. No state is kept between calls.
 */
#include <openssl/evp.h>

#include <memory>

#include "commands/upgrade_steps.h"
#include "support/ascii.h"

namespace zentavo::commands {

namespace {

constexpr size_t kEd25519KeyBytes = 32;
constexpr size_t kEd25519SignatureBytes = 64;

bool isBase64Char(char c) { return support::isAsciiAlnum(c) || c == '+' || c == '/'; }

// Ed25519 hashes the message itself, so the check takes the whole message at once.
bool ed25519Verifies(std::string_view data, std::string_view signature, std::string_view key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Either pointer is null when OpenSSL could not build the object, and that counts as a failed
  // check.
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results both become false, so an error inside OpenSSL
  // never passes as a valid signature.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest only fails when the library cannot allocate; an empty result then never
  // matches a checksum, so the install is refused rather than trusted.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return support::hexText(digest, length);
}

Result<std::string> decodeBase64(std::string_view text) {
  Error malformed("not base64");
  if (text.size() % 4 != 0) return malformed;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock skips white space at the ends of its input, so stray characters, and any '='
  // before the final padding, are refused here first.
  for (size_t i = 0; i + padding < text.size(); ++i) {
    if (!isBase64Char(text[i])) return malformed;
  }
  // Four characters give three bytes, padding included: 88 characters with two '=' make 66 bytes
  // here, cut to 64 below.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return malformed;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(out.size() - padding);
  return out;
}

Result<std::string> parseSignature(std::string_view body) {
  // Raw bytes are tested before any trimming, as a binary signature may begin or end with a byte
  // that looks like white space. Base64 of 64 bytes has 88 characters, so the two forms cannot be
  // confused.
  if (body.size() == kEd25519SignatureBytes) return std::string(body);
  Result<std::string> decoded = decodeBase64(support::trimAsciiSpace(body));
  if (!decoded || decoded->size() != kEd25519SignatureBytes) {
    return Error("malformed signature file: not a 64-byte Ed25519 signature or its base64");
  }
  return decoded;
}

Status verifySignature(std::string_view data, std::string_view signatureFile,
                       std::string_view publicKeyBase64) {
  // The key is not trimmed, unlike the signature text: a trailing newline in it makes every check
  // fail.
  Result<std::string> key = decodeBase64(publicKeyBase64);
  if (!key || key->size() != kEd25519KeyBytes) {
    return Error("this build's release key is not the base64 of a 32-byte Ed25519 public key");
  }
  Result<std::string> signature = parseSignature(signatureFile);
  if (!signature) return signature.error();
  if (!ed25519Verifies(data, *signature, *key)) {
    return Error("bad signature: the download is not signed by this build's release key");
  }
  return {};
}

}  // namespace zentavo::commands
