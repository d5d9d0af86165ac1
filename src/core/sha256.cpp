/*
 * Takes the SHA-256 of bytes held in memory and compares digests as text, trimming the expected
 * one first.
 */
#include "core/sha256.h"

#include "core/core_texts.h"

namespace km {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // The buffer has room for OpenSSL's largest digest; length is 32 here, which gives the 64
  // digits.
  return lower_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Status verify_sha256(std::string_view bytes, std::string_view expected) {
  return verify_sha256_digest(sha256_hex(bytes), expected);
}

Status verify_sha256_digest(std::string_view actual, std::string_view expected) {
  const std::string_view wanted = trim_unicode(expected);
  if (equals_ignoring_ascii_case(wanted, actual)) return ok_status();
  return err(texts::checksum_mismatch(wanted, actual));
}

}  // namespace km
