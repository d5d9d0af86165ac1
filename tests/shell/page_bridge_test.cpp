/*
 * Checks the text and addresses that pass between the page and the shell, with no window or web
 * view open. Replies built by bridge_reply_json are parsed back or compared byte for byte, and
 * messages from the page are read into a call or an exact error text. The dialog options, the
 * rules for web and page addresses and two GTK helpers for file dialogs are tested as plain
 * functions of their input. The tests share no changing state, so they can run in any order; the
 * folder picker's makes its own temporary folder. Many expectations are whole error texts, so new
 * wording in the shell has to be matched here.
 */
#include "shell/page_bridge.h"

#include <gtest/gtest.h>

#include "shell/gtk/gtk_internal.h"
#include "shell/page_files.h"
#include "support/temp_dir.h"

namespace km {
namespace {

// Texts that break naive script building: quotes, a closing script tag, the line separators that
// end a JavaScript string literal, backslashes and a NUL.
const std::string kHostile =
    std::string("\"'`</script><script>alert(1)</script>\\\xE2\x80\xA8\xE2\x80\xA9${x}") + std::string("\0end", 4);

TEST(BridgeReply, RoundTripsHostileValuesAndErrors) {
  // The hostile text is also a member name, as names need the same escaping as values. nlohmann's
  // json makes an object of a brace list whose elements are each a pair that starts with a string,
  // and an array of others, so the outer list is an object and the four mixed values are an array.
  json value = {{"text", kHostile}, {"list", {kHostile, 1, nullptr, true}}, {kHostile, 2.5}};
  const std::string ok_text = bridge_reply_json(7, Result<ordered_json>(ordered_json(value)));
  json ok = json::parse(ok_text);
  // Comparing whole objects also catches a stray member, such as an "error" beside the value. Both
  // sides are plain json, which sorts its keys, so this says nothing of their order; the next test
  // does.
  EXPECT_EQ(ok, (json{{"id", 7}, {"ok", true}, {"value", value}}));

  const std::string error_text = bridge_reply_json(8, Result<ordered_json>(err(kHostile)));
  json error = json::parse(error_text);
  EXPECT_EQ(error, (json{{"id", 8}, {"ok", false}, {"error", kHostile}}));

  // The reply is JSON text for JSON.parse; a raw NUL or line break never appears in it.
  for (const std::string& text : {ok_text, error_text}) {
    // The search is for a char. As a C string, "\0" would be empty and would be found at position
    // 0 of any text. kHostile holds a NUL, so this passes because the writer escapes it.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // kHostile has no line feed of its own; this one guards against an indented reply.
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(BridgeReply, KeepsTheKeyOrderTheCommandWrote) {
  // The names go in against the alphabet, zeta before alpha and y before b, so that a detour
  // through the sorting json type would swap them. The replies are compared as text, because
  // parsing them into json would hide just that.
  ordered_json value = ordered_json::object();
  value["zeta"] = 1;
  value["alpha"] = ordered_json::object();
  value["alpha"]["y"] = true;
  value["alpha"]["b"] = nullptr;
  EXPECT_EQ(bridge_reply_json(5, Result<ordered_json>(value)),
            R"({"id":5,"ok":true,"value":{"zeta":1,"alpha":{"y":true,"b":null}}})");
  // A command that writes its answer as text itself gets the same envelope around it.
  EXPECT_EQ(bridge_reply_json(5, Result<CommandValue>(JsonText{value.dump()})),
            bridge_reply_json(5, Result<ordered_json>(value)));
}

// A value that is already text is taken over: with room behind it the envelope is written around it
// where it lies, without it the text is copied once; the bytes are those of the copying writer.
TEST(BridgeReply, TakesATextValueOverAndWrapsItWhereItLies) {
  // The text has to be longer than the buffer a std::string keeps inside itself. Then a move hands
  // over the heap pointer, and the address can be followed through the calls; a short text would
  // be copied to a new place.
  std::string value = "{\"list\":[1";
  for (int i = 2; i < 60; ++i) value += "," + std::to_string(i);
  value += "],\"text\":\"long enough to live on the heap\"}";
  const std::string expected = "{\"id\":9,\"ok\":true,\"value\":" + value + "}";

  std::string roomy = value;
  // The envelope for id 9 adds 27 bytes: 26 in front, {"id":9,"ok":true,"value": and one closing
  // brace. The 64 spare bytes hold that without a new allocation.
  roomy.reserve(value.size() + 64);
  // Taken before the string is moved into the reply. The pointer is later compared, not read
  // through.
  const char* where = roomy.data();
  Result<CommandValue> reply(JsonText{std::move(roomy)});
  // Here the reply is passed as an lvalue, so it has to come out whole for the next call, which
  // moves it away. Swapping the two calls would leave nothing to copy.
  EXPECT_EQ(bridge_reply_json(9, reply), expected);
  const std::string wrapped = bridge_reply_json(9, std::move(reply));
  EXPECT_EQ(wrapped, expected);
  // The same address shows that the text was shifted within its own buffer and not copied to
  // another.
  EXPECT_EQ(wrapped.data(), where);

  // shrink_to_fit is a request the library may ignore, so this case checks the bytes and makes no
  // claim about the address.
  std::string tight = value;
  tight.shrink_to_fit();
  EXPECT_EQ(bridge_reply_json(9, Result<CommandValue>(JsonText{std::move(tight)})), expected);
  // The parsed form gives the same bytes because the text was written compactly and ordered_json
  // keeps the order of its keys.
  EXPECT_EQ(bridge_reply_json(9, Result<CommandValue>(ordered_json::parse(value))), expected);
  EXPECT_EQ(bridge_reply_json(9, Result<CommandValue>(err("no"))), R"({"id":9,"ok":false,"error":"no"})");
}

// The commands that answer a count (remove_leftovers, update_alerts) reply the JSON number built
// from it: every count a uint64 holds reaches the page as its decimal digits.
TEST(BridgeReply, AnswersACountAsItsDecimalDigits) {
  EXPECT_EQ(bridge_reply_json(1, Result<ordered_json>(ordered_json(uint64_t{0}))), R"({"id":1,"ok":true,"value":0})");
  // The largest uint64, 2^64 - 1. A detour through a double would round it up to
  // 18446744073709551616, and one through a signed 64-bit integer would give -1.
  EXPECT_EQ(bridge_reply_json(2, Result<ordered_json>(ordered_json(uint64_t{18446744073709551615ull}))),
            R"({"id":2,"ok":true,"value":18446744073709551615})");
}

TEST(BridgeReply, WritesInvalidUtf8AsReplacementCharacters) {
  // By default nlohmann's dump throws on invalid UTF-8, so the writer has to ask for replacement.
  // FF and FE can't occur in UTF-8 and give one U+FFFD (EF BF BD) each; C3 opens a two-byte
  // sequence that the end of the text cuts short and gives one too.
  json error = json::parse(bridge_reply_json(3, Result<ordered_json>(err("bad \xFF\xFE name \xC3"))));
  EXPECT_EQ(error["error"], "bad \xEF\xBF\xBD\xEF\xBF\xBD name \xEF\xBF\xBD");

  // E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, which is missing here. This
  // takes the value's path through the writer, where the case above took the error's.
  json value = json::parse(bridge_reply_json(4, Result<ordered_json>(ordered_json("caf\xE9"))));
  EXPECT_EQ(value["value"], "caf\xEF\xBF\xBD");

  // Dropped paths need the same care, as a file name on Linux is bytes and need not be UTF-8.
  json drop = json::parse(file_drop_json({"/tmp/a.png", "/tmp/\xFFx.png"}));
  EXPECT_EQ(drop, (json{{"paths", {"/tmp/a.png", "/tmp/\xEF\xBF\xBDx.png"}}}));
}

// The only scripts the shell runs are fixed texts: answers travel as data, never as source.
TEST(BridgeScript, IsFixedTextThatTakesAnswersAsData) {
  // The script is searched for phrases and not run, so rewording it fails here even when it
  // behaves the same.
  const std::string_view script = page_bridge_script();
  EXPECT_NE(script.find("Object.freeze"), std::string_view::npos);
  EXPECT_NE(script.find("writable: false, configurable: false"), std::string_view::npos);
  EXPECT_NE(script.find("handlers.kmShell"), std::string_view::npos);
  // The event name has to stand in quotes in both scripts, here and in the drop body below; if one
  // of them used another name, the drop would be sent under a name the other does not use.
  EXPECT_NE(script.find(std::string("\"") + std::string(kFileDropEventName) + "\""), std::string_view::npos);
  EXPECT_NE(script.find("parse(replyText)"), std::string_view::npos);

  const std::string_view drop = file_drop_function_body();
  EXPECT_NE(drop.find(std::string("\"") + std::string(kFileDropEventName) + "\""), std::string_view::npos);
  EXPECT_NE(drop.find("JSON.parse(drop)"), std::string_view::npos);
}

TEST(PageOperations, OnlyTheOperationsThePageUsesAreAllowed) {
  // Names match exactly: "Call" with a capital and "call " with a trailing space are refused like
  // unknown ones.
  const std::pair<const char*, std::optional<PageOperation>> cases[] = {
      {"call", PageOperation::Call},
      {"pickFolder", PageOperation::PickFolder},
      {"pickFiles", PageOperation::PickFiles},
      {"ask", PageOperation::Ask},
      {"openUrl", PageOperation::OpenUrl},
      {"notify", std::nullopt},
      {"notification", std::nullopt},
      {"clipboard", std::nullopt},
      {"writeClipboard", std::nullopt},
      {"setBadge", std::nullopt},
      {"relaunch", std::nullopt},
      {"update", std::nullopt},
      {"updater", std::nullopt},
      {"openCompanionWindow", std::nullopt},
      {"closeWindow", std::nullopt},
      {"exit", std::nullopt},
      {"Call", std::nullopt},
      {"call ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(allowed_page_operation(name), expected) << name;
  // The table above has five names with an operation. A sixth entry in kPageOperations fails here
  // until this test is changed as well.
  EXPECT_EQ(std::size(kPageOperations), 5u);
}

TEST(BridgeMessage, ReadsCallsAndDefaultsTheArguments) {
  // The unknown member "extra" is passed over, not refused.
  auto call = parse_bridge_message(R"({"id":12,"op":"call","command":"set_beta","args":{"on":true},"extra":1})");
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->id, 12u);
  EXPECT_EQ(call->op, "call");
  EXPECT_EQ(call->command, "set_beta");
  EXPECT_EQ(call->args, (json{{"on", true}}));

  // The members may come in any order. A missing command stays empty, while missing args become an
  // empty object, so a reader of args finds an object in both cases.
  auto bare = parse_bridge_message(R"({"op":"pickFolder","id":1})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->command, std::nullopt);
  EXPECT_EQ(bare->args, json::object());
}

TEST(BridgeMessage, RejectsMalformedMessagesWithTheReason) {
  // Columns count from 1 and point at the last character read. {"op":"call"} is 13 characters
  // long, and the missing id shows at its closing brace; in {"id":-1 the digit is the eighth
  // character.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"call"})", "invalid message from the page: missing field `id` at line 1 column 13"},
      {R"({"id":-1,"op":"call"})",
       "invalid message from the page: invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1,"op":5})",
       "invalid message from the page: invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"id":1,"op":"call"} x)", "invalid message from the page: trailing characters at line 1 column 22"},
      {"", "invalid message from the page: The document is empty at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) {
    auto message = parse_bridge_message(text);
    ASSERT_FALSE(message.ok()) << text;
    EXPECT_EQ(message.error(), expected) << text;
  }
}

// Gives a comparable text for a success too, so that an option wrongly accepted shows up as a
// mismatch without error() being called on a good result.
template <class T>
std::string error_of(const Result<T>& result) {
  return result.ok() ? "(no error)" : result.error();
}

TEST(DialogOptions, ReadTheirFieldsAndNameTheBadOne) {
  // The markup in the cancel label has to come back as it was written, neither escaped nor
  // stripped.
  auto ask = read_ask_options(json{{"message", "Remove it?"},
                                   {"title", "Uninstall"},
                                   {"kind", "warning"},
                                   {"okLabel", "Uninstall"},
                                   {"cancelLabel", "Keep <b>it</b>"}});
  ASSERT_TRUE(ask.ok()) << ask.error();
  EXPECT_EQ(ask->message, "Remove it?");
  EXPECT_EQ(ask->kind, "warning");
  EXPECT_EQ(ask->ok_label, "Uninstall");
  EXPECT_EQ(ask->cancel_label, "Keep <b>it</b>");

  // The braces nest as an array of one filter, the filter's object, and its pairs of name and
  // value.
  auto files =
      read_pick_files_options(json{{"title", "Choose a screenshot"},
                                   {"multiple", true},
                                   {"filters", {{{"name", "Images"}, {"extensions", {"png", "jpg", "jpeg"}}}}}});
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_TRUE(files->multiple);
  ASSERT_EQ(files->filters.size(), 1u);
  EXPECT_EQ(files->filters[0].name, "Images");
  EXPECT_EQ(files->filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg"}));

  // A null title counts as a missing one and is no type error, unlike the boolean defaultPath
  // further down.
  auto folder = read_pick_folder_options(json{{"title", nullptr}, {"defaultPath", "/Applications"}});
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(folder->title, std::nullopt);
  EXPECT_EQ(folder->default_path, "/Applications");

  // These errors name the page's operation but no line or column, as the options arrive as parsed
  // JSON and not as text.
  EXPECT_EQ(error_of(read_ask_options(json{{"title", "x"}})), "invalid options for ask: missing field `message`");
  EXPECT_EQ(error_of(read_open_url_options(json{{"url", 5}})),
            "invalid options for openUrl: invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(read_pick_files_options(json{{"filters", {{{"name", "Images"}}}}})),
            "invalid options for pickFiles: missing field `extensions`");
  EXPECT_EQ(error_of(read_pick_folder_options(json{{"defaultPath", true}})),
            "invalid options for pickFolder: invalid type: boolean `true`, expected a string");
}

TEST(BrowserUrl, OpensOnlyHttpsAndLoopbackHttp) {
  const std::pair<const char*, const char*> allowed[] = {
      {"https://example.com/help/", "https://example.com/help/"},
      {"HTTPS://Example.com", "https://Example.com/"},
      {"https://example.com/a?b=c#support", "https://example.com/a?b=c#support"},
      {"http://127.0.0.1:8765/", "http://127.0.0.1:8765/"},
      {"http://localhost/page", "http://localhost/page"},
      {"http://[::1]:9/", "http://[::1]:9/"},
  };
  for (const auto& [url, expected] : allowed) {
    auto opened = browser_url(url);
    ASSERT_TRUE(opened.ok()) << url << ": " << opened.error();
    EXPECT_EQ(*opened, expected);
  }
  const std::string refused = ": only https addresses (or http ones on this computer) open in the browser";
  const std::pair<const char*, std::string> rejected[] = {
      {"file:///etc/passwd", "could not open file:///etc/passwd" + refused},
      {"http://example.com/", "could not open http://example.com/" + refused},
      {"http://127.0.0.1.example.com/", "could not open http://127.0.0.1.example.com/" + refused},
      {"http://localhost@example.com/", "could not open http://localhost@example.com/" + refused},
      {"km://app/index.html", "could not open km://app/index.html" + refused},
      {"ftp://example.com/", "could not open ftp://example.com/" + refused},
      {"javascript:alert(1)", "could not open javascript:alert(1): it is not a web address"},
      {"example.com", "could not open example.com: it is not a web address"},
      {"https://exa mple.com/", "could not open https://exa mple.com/: it is not a web address"},
      {"", "could not open : it is not a web address"},
  };
  for (const auto& [url, expected] : rejected) {
    auto opened = browser_url(url);
    ASSERT_FALSE(opened.ok()) << url;
    EXPECT_EQ(opened.error(), expected);
  }
}

TEST(PageUris, TheMainViewStaysOnTheAppScheme) {
  const std::pair<const char*, bool> app[] = {
      {"km://app/index.html", true},
      {"km://app/index.html#mods", true},
      {"km://app/", true},
      {"km://application/index.html", false},
      {"km://app@evil/index.html", false},
      {"km://other/index.html", false},
      {"https://example.com/", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
      {"km:app/x", false},
  };
  for (const auto& [uri, expected] : app) EXPECT_EQ(is_app_page_uri(uri), expected) << uri;
  EXPECT_TRUE(kMainPageUri.starts_with(kPageOrigin));

  const std::pair<const char*, bool> companion[] = {
      {"http://127.0.0.1:5000/", true},    {"HTTP://LOCALHOST:9000/app", true},
      {"https://127.0.0.1:5000/", false},  {"HTTPS://example.com/", false},
      {"http://192.168.1.5:8765/", false}, {"http://127.0.0.1.evil.com/", false},
      {"km://app/index.html", false},      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},      {"no-scheme", false},
  };
  for (const auto& [uri, expected] : companion) EXPECT_EQ(is_companion_window_uri(uri), expected) << uri;
}

TEST(PageUris, ACompanionWindowStaysOnItsOwnOriginAndSendsOnlyHttpsToTheBrowser) {
  // An origin is written in one form, with a lower-case host and the port spelled out even when it
  // is the default, and without path, query or fragment. Two origins can then be compared as plain
  // texts.
  EXPECT_EQ(web_origin("http://127.0.0.1:8765/"), "http://127.0.0.1:8765");
  EXPECT_EQ(web_origin("HTTP://LocalHost/x?y#z"), "http://localhost:80");
  EXPECT_EQ(web_origin("https://Example.com/a"), "https://example.com:443");
  EXPECT_EQ(web_origin("not an address"), std::nullopt);

  const std::string origin = "http://127.0.0.1:8765";
  const std::pair<const char*, CompanionNavigation> cases[] = {
      {"http://127.0.0.1:8765/", CompanionNavigation::Stay},
      {"http://127.0.0.1:8765/settings?tab=brain#top", CompanionNavigation::Stay},
      {"http://127.0.0.1:8766/", CompanionNavigation::Refuse},
      {"http://localhost:8765/", CompanionNavigation::Refuse},
      {"http://example.com/", CompanionNavigation::Refuse},
      {"https://example.com/help", CompanionNavigation::ToBrowser},
      {"km://app/index.html", CompanionNavigation::Refuse},
      {"file:///etc/passwd", CompanionNavigation::Refuse},
      {"javascript:alert(1)", CompanionNavigation::Refuse},
      {"about:blank", CompanionNavigation::Refuse},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(companion_navigation(origin, uri), expected) << uri;
}

TEST(FileFilters, MatchEachExtensionInAnyLetterCase) {
  // The pattern is matched with regard to letter case, so each letter becomes a pair of both
  // forms. A digit has one form and stays as it is, and a star is escaped so that it stands for
  // itself and not for any text.
  EXPECT_EQ(gtk::extension_glob("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(gtk::extension_glob("JPG"), "*.[jJ][pP][gG]");
  EXPECT_EQ(gtk::extension_glob("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(gtk::extension_glob("a*"), "*.[aA]\\*");
}

// The core chooses the start among the places it searches; the shell opens it, or the home folder
// when it is no folder (gone since, or the target platform's "/Applications"), never a place of its own.
TEST(FolderPicker, StartsAtTheAskedFolderElseHome) {
  km::testing::TempDir tmp;
  const std::string home = tmp.path().string();
  // The path has a hidden folder, spaces and brackets in it, and has to come back unchanged.
  const std::string game = home + "/.wine/drive_c/Program Files (x86)/World of Warcraft/_classic_beta_";
  std::filesystem::create_directories(game);
  std::filesystem::create_directories(home + "/.local/share/Steam/steamapps/compatdata/2275570/pfx");
  EXPECT_EQ(gtk::folder_picker_start(game, home), game);
  EXPECT_EQ(gtk::folder_picker_start(home + "/.local/share/Steam/steamapps/compatdata", home),
            home + "/.local/share/Steam/steamapps/compatdata");
  // This case counts on the machine that runs the test having no /Applications folder.
  EXPECT_EQ(gtk::folder_picker_start("/Applications", home), home);
  EXPECT_EQ(gtk::folder_picker_start(std::nullopt, home), home);
  EXPECT_EQ(gtk::folder_picker_start(home + "/gone", home), home);
  // An empty path is treated like no path at all.
  EXPECT_EQ(gtk::folder_picker_start("", home), home);
}

}  // namespace
}  // namespace km
