/*
 * Signs small payloads with freshly made keys and checks which signatures the verifier accepts and
 * which exact error it gives for the others. The table test takes a good signature file apart into
 * lines, spoils one part, joins it again and passes it on in base64. The remaining tests cover the
 * parsed fields and the strict base64 decoder, whose errors the verifier passes through.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updates/app_update_test_support.h"

namespace km {
namespace {

using namespace km::testing;
namespace texts = minisign_texts;

// The lines of a signature file, and one put back together.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::stringstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
// Ends each line with a newline, the last one too, so a newline-terminated file split by lines_of
// comes back byte for byte.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Both key pairs are made once and shared by the suite's tests, which only sign with them and read
// their public keys. They are static because the suite-level set-up and tear-down run without a
// fixture object.
class MinisignVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    keys_ = new MinisignKeys(folder_->path() / "main");
    other_keys_ = new MinisignKeys(folder_->path() / "other");
  }
  static void TearDownTestSuite() {
    // The folder goes last because both key pairs were made at paths inside it.
    delete keys_;
    delete other_keys_;
    delete folder_;
  }
  static inline TempDir* folder_ = nullptr;
  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_keys_ = nullptr;
};

TEST_F(MinisignVerify, TableOfSignatures) {
  // The explicit length keeps the zero byte and what follows: 18 characters of text, 3 control
  // bytes and 6 more characters make 27. Without it the string would end after "archive".
  const std::string data("the update archive\x00\x01\x02 bytes", 27);
  const std::string prehashed = keys_->signature_file(data);
  const std::string legacy = keys_->signature_file(data, true);
  ASSERT_EQ(lines_of(prehashed).size(), 4u);

  std::string flipped = data;
  flipped[3] ^= 0x01;

  // The algorithm bytes of the signature line rewritten ("ED" -> "EX").
  std::vector<std::string> rewritten = lines_of(prehashed);
  // The signature line is decoded, changed and encoded again, so it stays valid base64 of the same
  // length and only the algorithm check can object.
  std::string signature_bytes = *decode_base64_strict(rewritten[1]);
  signature_bytes[1] = 'X';
  rewritten[1] = base64_encode(signature_bytes);

  std::vector<std::string> three_lines = lines_of(prehashed);
  three_lines.pop_back();

  std::vector<std::string> edited_comment = lines_of(prehashed);
  edited_comment[2] += " (edited)";

  struct Case {
    const char* what;
    std::string data;
    std::string signature;  // base64 of the file
    std::string key;
    // Empty when the signature must verify.
    std::optional<std::string> error;
  };
  // The signature argument is base64 of the whole file, whose signature lines are base64
  // themselves. So a bad outer symbol reports its character code and offset ('!' is 33, at offset
  // 4), while "RWQ=" passes the outer layer and fails inside, being only two bytes long. Nine
  // characters can't be base64, since 9 leaves a remainder of 1 when divided by 4.
  const std::vector<Case> cases = {
      {"good prehashed", data, base64_encode(prehashed), keys_->public_key_base64(), std::nullopt},
      {"good legacy", data, base64_encode(legacy), keys_->public_key_base64(), std::nullopt},
      {"a flipped archive byte", flipped, base64_encode(prehashed), keys_->public_key_base64(),
       std::string(texts::kVerificationFailed)},
      {"a flipped byte, legacy form", flipped, base64_encode(legacy), keys_->public_key_base64(),
       std::string(texts::kVerificationFailed)},
      {"another key", data, base64_encode(prehashed), other_keys_->public_key_base64(),
       std::string(texts::kDifferentKey)},
      {"a rewritten algorithm", data, base64_encode(joined(rewritten)), keys_->public_key_base64(),
       std::string(texts::kUnexpectedAlgorithm)},
      {"a three-line signature file", data, base64_encode(joined(three_lines)), keys_->public_key_base64(),
       std::string(texts::kInvalidEncoding)},
      {"an edited trusted comment", data, base64_encode(joined(edited_comment)), keys_->public_key_base64(),
       std::string(texts::kVerificationFailed)},
      {"a signature that is not base64", data, "dW50!cnVz", keys_->public_key_base64(), "Invalid symbol 33, offset 4."},
      {"a key that is not base64", data, base64_encode(prehashed), "dW50cnVz*A==", "Invalid symbol 42, offset 8."},
      {"a signature of the wrong length", data, "dW50cnVzd", keys_->public_key_base64(), "Invalid input length."},
      {"a signature file with a bad signature line", data,
       base64_encode("untrusted comment: x\nRWQ=\ntrusted comment: y\nAAAA\n"), keys_->public_key_base64(),
       std::string(texts::kInvalidEncoding)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status verified = verify_minisign(c.data, c.signature, c.key);
    if (c.error) {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error(), *c.error);
    } else {
      EXPECT_TRUE(verified.ok()) << verified.error();
    }
  }
}

TEST_F(MinisignVerify, ReadsTheKeyAndSignatureFields) {
  const std::string data = "x";
  auto key = parse_minisign_public_key(keys_->public_key_base64());
  ASSERT_TRUE(key.ok()) << key.error();
  auto prehashed = parse_minisign_signature(keys_->sign(data));
  auto legacy = parse_minisign_signature(keys_->sign(data, true));
  ASSERT_TRUE(prehashed.ok()) << prehashed.error();
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(prehashed->key_id, key->key_id);
  EXPECT_EQ(prehashed->trusted_comment, "timestamp:1 file:update.tar.gz");
}

// The bad inputs here have a length divisible by four, so the symbol check has to catch them. In
// "aGk=aGk=" the padding at offset 3 is refused because more text follows it.
TEST(Base64Strict, RefusesWhatALenientDecoderWouldPass) {
  EXPECT_EQ(*decode_base64_strict("aGk="), "hi");
  EXPECT_EQ(*decode_base64_strict(""), "");
  EXPECT_EQ(decode_base64_strict("aG k").error(), "Invalid symbol 32, offset 2.");
  EXPECT_EQ(decode_base64_strict("a=Gk").error(), "Invalid symbol 61, offset 1.");
  EXPECT_EQ(decode_base64_strict("aGk=aGk=").error(), "Invalid symbol 61, offset 3.");
}

}  // namespace
}  // namespace km
