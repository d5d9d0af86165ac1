/*
 * Decides whether data carries a minisign signature by a given public key. Both files take the
 * same path: the outer base64 is decoded, the text is split into lines, and the key or signature
 * lines are decoded a second time and cut into fixed-size arrays. verify_minisign then compares
 * the key ids and runs two Ed25519 checks with the one key, the first over the data or its digest,
 * the second over the first signature and the trusted comment. The first step that fails ends the
 * work with its error.
 */
#include "updates/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/text.h"

namespace km {
namespace {

using namespace minisign_texts;

bool is_base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The file's lines, without their "\n" or "\r\n" endings.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, so the decoded file must outlive them. A final newline adds
  // no extra line, but blank lines in between are kept, which leaves the parsers' fixed line
  // numbers meaningful.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A base64 line of minisign data that must decode to exactly `size` bytes.
Result<std::string> decode_field(std::string_view line, size_t size) {
  KM_ASSIGN(std::string bytes, decode_base64_strict(trim_ascii(line)));
  if (bytes.size() != size) return err(std::string(kInvalidEncoding));
  return bytes;
}

// Reads N bytes without looking at the length of `bytes`; callers rely on decode_field having
// fixed the size beforehand.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), N, out.begin());
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Ed25519 hashes internally, so no digest is named at init and the message goes through the
// one-shot call rather than in pieces. Only a result of 1 counts: 0 (no match) and negative values
// (an error) both become false.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 64>& signature,
                    std::string_view message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// An empty string means failure; a real digest is 64 bytes long, so the two cannot be confused.
std::string blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_blake2b512(),
                 nullptr) != 1 ||
      size != 64)
    return {};
  return digest;
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    // Name a bad symbol first when there is one: it says more than the length.
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!is_base64_symbol(c) && c != '=') return err(invalid_base64_symbol(c, i));
    }
    return err(std::string(kInvalidBase64Length));
  }
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding only in the last two places, and nothing but padding after it.
      if (i + 2 < text.size()) return err(invalid_base64_symbol(c, i));
      ++padding;
      continue;
    }
    // Once a "=" has been seen, a symbol after it is refused too, as in "Zg=g".
    if (padding > 0 || !is_base64_symbol(c)) return err(invalid_base64_symbol(c, i));
  }
  // EVP_DecodeBlock writes three bytes for every four symbols and counts padding as zero bytes.
  // "Zg==" returns 3, and taking off the 2 padding places leaves the single byte "f". It also
  // tolerates white space at the ends, which the loop above has already refused.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return err(std::string(kInvalidBase64Padding));
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_of_file) {
  KM_ASSIGN(std::string file, decode_base64_strict(trim_ascii(base64_of_file)));
  const std::vector<std::string_view> lines = split_lines(file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return err(std::string(kInvalidEncoding));
  // Blank lines may follow the key line, but nothing else.
  for (size_t i = 2; i < lines.size(); ++i)
    if (!trim_ascii(lines[i]).empty()) return err(std::string(kInvalidEncoding));
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key, which are the offsets 0, 2
  // and 10 used below.
  KM_ASSIGN(std::string key, decode_field(lines[1], 42));
  if (key.substr(0, 2) != "Ed") return err(std::string(kUnexpectedAlgorithm));
  MinisignPublicKey out;
  copy_into(out.key_id, std::string_view(key).substr(2, 8));
  copy_into(out.key, std::string_view(key).substr(10, 32));
  return out;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_of_file) {
  KM_ASSIGN(std::string file, decode_base64_strict(trim_ascii(base64_of_file)));
  const std::vector<std::string_view> lines = split_lines(file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return err(std::string(kInvalidEncoding));
  for (size_t i = 4; i < lines.size(); ++i)
    if (!trim_ascii(lines[i]).empty()) return err(std::string(kInvalidEncoding));
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  KM_ASSIGN(std::string signature, decode_field(lines[1], 74));
  KM_ASSIGN(std::string global, decode_field(lines[3], 64));
  MinisignSignature out;
  const std::string_view algorithm = std::string_view(signature).substr(0, 2);
  if (algorithm == "ED")
    out.prehashed = true;
  else if (algorithm != "Ed")
    return err(std::string(kUnexpectedAlgorithm));
  copy_into(out.key_id, std::string_view(signature).substr(2, 8));
  copy_into(out.signature, std::string_view(signature).substr(10, 64));
  // Not trimmed, unlike the base64 lines: these exact bytes were signed, so dropping even a
  // trailing space would make the second check fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, global);
  return out;
}

Status verify_minisign(std::string_view data, std::string_view signature_base64, std::string_view public_key_base64) {
  KM_ASSIGN(MinisignPublicKey key, parse_minisign_public_key(public_key_base64));
  KM_ASSIGN(MinisignSignature signature, parse_minisign_signature(signature_base64));
  // Gives a signature by another key its own error. A matching id proves nothing yet; the two
  // checks below do that.
  if (signature.key_id != key.key_id) return err(std::string(kDifferentKey));

  // Declared outside the branch because the check further down reads it through a view.
  std::string digest;
  if (signature.prehashed) {
    digest = blake2b512(data);
    if (digest.empty()) return err(std::string(kVerificationFailed));
  }
  if (!ed25519_verify(key.key, signature.signature, signature.prehashed ? std::string_view(digest) : data))
    return err(std::string(kVerificationFailed));

  // The trusted comment is signed together with the data signature.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature, global_message))
    return err(std::string(kVerificationFailed));
  return ok_status();
}

}  // namespace km
