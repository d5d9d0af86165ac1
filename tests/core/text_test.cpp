#include "core/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <map>

#include "core/scrub.h"

namespace km {
namespace {

TEST(Utf8, LossyDecodingReplacesEachInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"\xE2\x82", "\xEF\xBF\xBD", false},                              // truncated sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
  }
}

TEST(AsciiCase, FoldsOnlyAToZWhateverTheLocale) {
  // Bytes from 0x80 up stay as they are, even under a locale where tolower() would change them.
  const char* const previous = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = previous ? previous : "C";
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"HTTP://LocalHost", "http://localhost"},
      {"@[`{", "@[`{"},
      {"\xC3\x84\xC4\xB0\xD0\x96", "\xC3\x84\xC4\xB0\xD0\x96"},
      {"\xC0\xDE\xFF", "\xC0\xDE\xFF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
    EXPECT_TRUE(equals_ignoring_ascii_case(c.in, c.out)) << c.in;
  }
  EXPECT_TRUE(equals_ignoring_ascii_case("AddOns", "addons"));
  EXPECT_FALSE(equals_ignoring_ascii_case("AddOns", "AddOn"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ: not ASCII
  EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode(" \t\n1.2\r "), "1.2");
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(Trim, AsciiRemovesSpacesTabsAndLineEndsOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\r\n  RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3  \r\n",
       "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"},
      {" a \t b ", "a \t b"},
      {"\fx\v", "\fx\v"},                                  // a form feed and a vertical tab are kept
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80"},  // so is Unicode white space
      {" \x85\xA0 ", "\x85\xA0"},                          // and bytes from 0x80 up, whole or not
  };
  for (const Case& c : cases) EXPECT_EQ(trim_ascii(c.in), c.out) << c.in;
}

TEST(LowerHex, WritesEveryByteAsTwoLowerCaseDigits) {
  EXPECT_EQ(lower_hex(""), "");
  EXPECT_EQ(lower_hex(std::string_view("\x00\x0f\xa5\xff\x7f", 5)), "000fa5ff7f");
}

TEST(OsError, NamesTheDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(std::error_code(13, std::generic_category())), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

class ScrubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "USERPROFILE", "USERNAME", "USER"}) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : {"HOME", "USERPROFILE", "USERNAME", "USER"}) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(ScrubTest, ReplacesHomeAndUserName) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {{{"HOME", "/Users/anna"}}, "/Users/anna/Library/Logs", "~/Library/Logs"},
      {{{"HOME", "/home/x"}, {"USER", "anna"}}, "/Volumes/Data/Users/anna/x", "/Volumes/Data/Users/~/x"},
      {{{"HOME", "/Users/ann"}}, "/Users/anna/x", "~a/x"},
      {{{"USER", "ann"}}, "/Users/anna/x", "/Users/~a/x"},
      {{{"HOME", "/"}, {"USER", "an"}}, "/Users/an/x", "/Users/an/x"},
      {{{"USERNAME", ""}, {"USER", "anna"}}, "/Users/anna/x", "/Users/anna/x"},
      {{{"USERPROFILE", "C:\\Users\\anna"}}, "C:\\Users\\anna\\a and C:/Users/anna/b", "~\\a and ~/b"},
      {{{"USERNAME", "anna"}}, "C:\\Users\\anna\\x", "C:\\Users\\~\\x"},
      {{}, "/Users/anna/x", "/Users/anna/x"},
      // A Linux home folder: the user name after "/home/" also goes where HOME is elsewhere.
      {{{"HOME", "/var/lib/anna"}, {"USER", "anna"}},
       "/home/anna/.wine/x and /srv/home/anna/y",
       "/home/~/.wine/x and /srv/home/~/y"},
      {{{"USER", "anna"}}, "/home/annabel/y, /Home/anna/z, /home/Anna/w", "/home/~bel/y, /Home/anna/z, /home/Anna/w"},
      {{{"USER", "an"}}, "/home/an/x", "/home/an/x"},
      // A second disk the desktop mounted: udisks puts it under /media/{user} or /run/media/{user}.
      {{{"HOME", "/home/anna"}, {"USER", "anna"}},
       "/media/anna/Games/World of Warcraft and /run/media/anna/Data/wow",
       "/media/~/Games/World of Warcraft and /run/media/~/Data/wow"},
      {{{"USER", "anna"}}, "/media/annabel/x, /media/disk/anna/y", "/media/~bel/x, /media/disk/anna/y"},
  };
  for (const Case& c : cases) {
    for (const char* v : {"HOME", "USERPROFILE", "USERNAME", "USER"}) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    const std::string once = scrub_user_name(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(scrub_user_name(once), once) << "scrubbing twice changes nothing: " << c.in;
  }
}

}  // namespace
}  // namespace km
