#include "core/sha256.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace km {
namespace {

TEST(Checksum, MatchesTrimmedExpectedTextInAnyCase) {
  const std::string digest = sha256_hex("abc");
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_sha256("abc", upper).ok());
  EXPECT_TRUE(verify_sha256("abc", "  " + digest + "\n").ok());
  auto shorter = verify_sha256("abc", digest.substr(1));
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error(), "The download did not match its checksum (expected " + digest.substr(1) + ", got " +
                                 digest + "). Nothing was changed.");
}

TEST(RunningSha256, PiecesGiveTheDigestOfTheWholeBody) {
  const std::string body(200000, 'k');
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    std::string whole;
  } cases[] = {
      {"no piece", {}, ""},
      {"one empty piece", {""}, ""},
      {"abc in two", {"a", "bc"}, "abc"},
      {"a long body in uneven pieces",
       {std::string_view(body).substr(0, 1), std::string_view(body).substr(1, 65535),
        std::string_view(body).substr(65536)},
       body},
  };
  for (const Case& c : cases) {
    RunningSha256 digest;
    ASSERT_TRUE(digest.ready()) << c.name;
    for (std::string_view piece : c.pieces) ASSERT_TRUE(digest.add(piece)) << c.name;
    EXPECT_EQ(digest.hex(), sha256_hex(c.whole)) << c.name;
  }
  RunningSha256 empty;
  EXPECT_EQ(empty.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace km
