// minisign data: the input is split at its first two NUL bytes into the signed data, the base64 of a
// signature file and the base64 of a public-key file; each part is also read on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const size_t first = input.find('\0');
  const size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  const std::string_view data = input.substr(0, first);
  const std::string_view signature =
      first == std::string_view::npos ? std::string_view() : input.substr(first + 1, second - first - 1);
  const std::string_view key = second == std::string_view::npos ? std::string_view() : input.substr(second + 1);
  (void)km::decode_base64_strict(input);
  (void)km::parse_minisign_signature(signature);
  (void)km::parse_minisign_public_key(key);
  (void)km::verify_minisign(data, signature, key);
  return 0;
}
