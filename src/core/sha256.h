// SHA-256 digests, through OpenSSL: of bytes held whole, of a body fed piece by piece while it
// arrives, and their comparison with the checksum a catalog or release document publishes.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/text.h"

namespace km {

// Compares the SHA-256 of `bytes` with the expected hexadecimal text (trimmed, any letter case).
Status verify_sha256(std::string_view bytes, std::string_view expected);
// The same comparison for a digest already taken (`actual`: 64 lower-case hexadecimal digits).
Status verify_sha256_digest(std::string_view actual, std::string_view expected);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of a body, fed piece by piece. Each piece is one call into OpenSSL, made here in
// the header, so a download's write loop pays nothing more per piece.
class RunningSha256 {
 public:
  RunningSha256() : context_(EVP_MD_CTX_new()) {
    if (context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      context_ = nullptr;
    }
  }
  ~RunningSha256() { EVP_MD_CTX_free(context_); }
  RunningSha256(const RunningSha256&) = delete;
  RunningSha256& operator=(const RunningSha256&) = delete;

  bool ready() const { return context_ != nullptr; }
  bool add(std::string_view piece) { return EVP_DigestUpdate(context_, piece.data(), piece.size()) == 1; }
  // 64 lower-case hexadecimal digits; empty when the digest could not be finished.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1) return {};
    return lower_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace km
