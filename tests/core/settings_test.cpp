#include "core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/app_state.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace km {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

std::string read_all(const fs::path& p) {
  auto bytes = read_file_bytes(p);
  return bytes.ok() ? *bytes : std::string("<unreadable>");
}

TEST(SettingsReader, ReadsValidDocumentsAndRejectsInvalidOnesWhole) {
  struct Case {
    const char* name;
    std::string doc;
    bool valid;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"beta and an unknown nested key", R"({"beta":true,"extra":{"a":[1,{"b":null}]}})", true},
      {"array form of three", "[null,null,true]", true},
      {"array form of ten", "[null,null,false,false,null,null,{},true,{},1]", false},
      {"repeated top-level key", R"({"beta":true,"beta":true})", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"null for a defaulted boolean", R"({"notify_updates":null})", false},
      {"string for a boolean", R"({"beta":"true"})", false},
      {"top-level string", R"("x")", false},
      {"trailing value", "{} {}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_settings(c.doc).ok(), c.valid) << c.name;

  auto defaults = parse_settings("{}");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(*defaults, Settings{});
  EXPECT_TRUE(defaults->notify_updates);

  auto arr = parse_settings("[null,null,true]");
  EXPECT_TRUE(arr->beta);
  EXPECT_TRUE(arr->notify_updates);
}

TEST(SettingsReader, AMillionLevelsAreSkippedOrRejectedWithoutACrash) {
  const std::string open(1000000, '['), close(1000000, ']');
  auto skipped = parse_settings("{\"extra\":" + open + close + ",\"beta\":true}");
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_TRUE(skipped->beta);
  const std::string unclosed = "{\"extra\":" + open;
  auto cut = parse_settings(unclosed);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "Invalid value at line 1 column " + std::to_string(unclosed.size() + 1));
  auto in_record = parse_settings("{\"optional_off\":{\"m\":" + open + close + "}}");
  ASSERT_FALSE(in_record.ok());
  EXPECT_EQ(in_record.error(), "invalid type: sequence, expected a string at line 1 column 23");
}

TEST(SettingsReader, MapsKeepLastEntryAndFolderSetsAreOrdered) {
  auto s = parse_settings(R"({"optional_off":{"m":["x"],"m":["B","A","B"]},"notified":{"a":"1","a":"2"}})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->optional_off.at("m"), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(s->notified.at("a"), "2");
  const std::string written = settings_to_json(*s);
  EXPECT_NE(written.find("\"optional_off\": {\n    \"m\": [\n      \"A\",\n      \"B\"\n    ]\n  },"),
            std::string::npos)
      << written;
}

TEST(SettingsWriter, DefaultDocumentMatchesGoldenFileByteForByte) {
  EXPECT_EQ(settings_to_json(Settings{}),
            read_all(fs::path(KM_SOURCE_DIR) / "tests/core/golden/default-settings.json"));
}

TEST(SettingsWriter, EscapesAndReadsBackAwkwardPaths) {
  Settings s;
  s.game_dir = "C:\\Games\\\"WoW\"\n\x01 caf\xC3\xA9/x";
  const std::string doc = settings_to_json(s);
  EXPECT_NE(doc.find(R"("C:\\Games\\\"WoW\"\n\u0001 café/x")"), std::string::npos) << doc;
  auto back = parse_settings(doc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->game_dir, s.game_dir);
}

TEST(SaveSettings, WritesTheFileAndOnFailureKeepsTheOldValue) {
  TempDir dir;
  AppState state;
  state.settings_dir = dir.path() / "data";
  Settings next;
  next.beta = true;
  ASSERT_TRUE(save_settings(state, next).ok());
  EXPECT_TRUE(settings_snapshot(state).beta);
  EXPECT_EQ(read_all(state.settings_dir / "settings.json"), settings_to_json(next));

  // A folder where settings.json should be makes the write fail, whoever runs the test.
  fs::remove(state.settings_dir / "settings.json");
  fs::create_directories(state.settings_dir / "settings.json");
  Settings other = next;
  other.beta = false;
  Status failed = save_settings(state, other);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(settings_snapshot(state).beta);

  // A plain file where the settings folder should be.
  AppState blocked;
  std::ofstream(dir.path() / "plain") << "x";
  blocked.settings_dir = dir.path() / "plain";
  Status not_a_folder = save_settings(blocked, next);
  ASSERT_FALSE(not_a_folder.ok());
  EXPECT_EQ(not_a_folder.error(), "Not a directory (os error 20)");
}

TEST(LoadSettingsFile, AnUnreadableFileIsKeptBesideBeforeAnythingIsSaved) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"torn", [](const fs::path& file) { std::ofstream(file) << R"({"game_dir": "/games/vod", "be)"; }},
      {"not UTF-8", [](const fs::path& file) { std::ofstream(file) << "{\"game_dir\": \"\xff\"}"; }},
      {"unreadable", [](const fs::path& file) { fs::create_symlink(file.filename(), file); }},  // a link loop
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    c.make(file);
    EXPECT_EQ(load_settings_file(dir.path(), 1700000000), Settings{}) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    const fs::path kept = dir.path() / "settings.json.unreadable-1700000000";
    ASSERT_TRUE(fs::exists(fs::symlink_status(kept))) << c.name;

    AppState state;
    state.settings_dir = dir.path();
    ASSERT_TRUE(save_settings(state, Settings{}).ok()) << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept)))
        << c.name;  // the save wrote a new file and left the old one alone
  }

  TempDir missing;
  EXPECT_EQ(load_settings_file(missing.path(), 1700000000), Settings{});
  EXPECT_TRUE(fs::is_empty(missing.path()));
  TempDir folder;
  fs::create_directories(folder.path() / "settings.json");
  EXPECT_EQ(load_settings_file(folder.path(), 1700000000), Settings{});
  EXPECT_FALSE(fs::exists(folder.path() / "settings.json.unreadable-1700000000"));
}

TEST(UpdateSettings, ConcurrentChangesToDifferentFieldsAreAllKept) {
  TempDir dir;
  AppState state;
  state.settings_dir = dir.path();
  constexpr int kRounds = 200;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(update_settings(state, [&](Settings& s) { s.notified["a"] = std::to_string(i); }).ok());
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(
          update_settings(state, [&](Settings& s) { s.optional_off["b"].insert("f" + std::to_string(i)); }).ok());
  });
  a.join();
  b.join();
  const Settings final_value = settings_snapshot(state);
  EXPECT_EQ(final_value.notified.at("a"), std::to_string(kRounds - 1));
  EXPECT_EQ(final_value.optional_off.at("b").size(), static_cast<size_t>(kRounds));
  auto on_disk = parse_settings(read_all(dir.path() / "settings.json"));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(*on_disk, final_value);
}

}  // namespace
}  // namespace km
