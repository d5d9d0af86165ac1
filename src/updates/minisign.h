// Verification of minisign signatures, in-process: the signature file and the public key file each
// come as the base64 text of the whole file, as the update manifest and the build carry them.
//
// A signature is accepted only when all of these hold: the signature's algorithm is "Ed" (the
// legacy form, Ed25519 over the data) or "ED" (Ed25519 over the data's BLAKE2b-512 digest), its
// key id is the public key's, the data signature verifies, and the signature over the trusted
// comment verifies too (so the comment cannot be edited either).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "updates/updates_texts.h"

namespace km {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the data's BLAKE2b-512 digest was signed
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Strict standard base64 (padded, no white space inside); the error names the first bad symbol.
Result<std::string> decode_base64_strict(std::string_view text);

// The base64 text of a whole ".pub" file (its comment line and its key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_of_file);
// The base64 text of a whole ".minisig" file (four lines).
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_of_file);

// Nothing when `data` carries a valid signature by `public_key`, else one of the texts of
// minisign_texts (updates/updates_texts.h), or the base64 decoder's message.
Status verify_minisign(std::string_view data, std::string_view signature_base64, std::string_view public_key_base64);

}  // namespace km
