// Every reader of a JSON record in the program holds to the same two promises: what is not JSON is
// refused with the JSON reader's own text and position, and what it reads comes back the same when
// it is written and read again. Each reader is fed one small document with a string slot.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "addons/backups.h"
#include "addons/operation_record.h"
#include "catalog/catalog_cache.h"
#include "catalog/catalog_cache_text.h"
#include "catalog/catalog_documents.h"
#include "catalog/record_tree_writers.h"
#include "core/http.h"
#include "core/settings.h"
#include "reports/bug_service.h"
#include "reports/bug_sources.h"
#include "reports/send_bugs.h"
#include "shell/page_bridge.h"
#include "support/temp_dir.h"
#include "updates/app_update_manifest.h"
#include "updates/release_notes.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::ScopedEnv;
using km::testing::TempDir;

// The text a reader answers when it refuses a document without saying why (it falls back to an
// empty value).
constexpr std::string_view kRefusedSilently = "<refused>";

struct RecordReader {
  const char* name;
  std::string before;  // the document up to the slot's text
  std::string after;   // from the slot's closing quote
  std::string error_prefix;
  // The slot's value as read, or the reader's error.
  std::function<Result<std::string>(const std::string& document)> read;
  // The document written back from what was read (none for readers that never write).
  std::function<Result<std::string>(const std::string& document)> write_back;
};

Result<std::string> first_of(const std::set<std::string>& ids) {
  if (ids.empty()) return err(std::string(kRefusedSilently));
  return *ids.begin();
}

// Writes the document as a new file in `folder` and answers its name. A file rewritten in place
// would be flushed at every truncation on some filesystems, which makes the tables slow.
std::string write_new_file(const fs::path& folder, const std::string& bytes) {
  static int written = 0;
  const std::string name = "record-" + std::to_string(++written) + ".json";
  std::ofstream(folder / name, std::ios::binary) << bytes;
  return name;
}

std::vector<RecordReader> record_readers(const fs::path& folder) {
  std::vector<RecordReader> readers;
  readers.push_back({"catalog", R"({"schema":1,"updated":")", R"(","mods":[]})", "",
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(Catalog catalog, parse_catalog(doc));
                       return catalog.updated.value_or("");
                     },
                     nullptr});
  readers.push_back({"release document",
                     R"({"version":"1.0","url":"https://mods.test/a.zip","sha256":"ab","changelog":")", R"("})", "",
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(Latest release, parse_latest(doc));
                       return release.changelog.value_or("");
                     },
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(Latest release, parse_latest(doc));
                       return latest_to_json(release).dump();
                     }});
  readers.push_back({"catalog cache", R"({"at":1,"rows":[],"coming_soon":{"title":")",
                     R"(","icon":"https://mods.test/i.png"}})", "",
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(CatalogCache cache, parse_catalog_cache(doc));
                       return cache.coming_soon ? cache.coming_soon->title : "";
                     },
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(CatalogCache cache, parse_catalog_cache(doc));
                       return catalog_cache_to_text(cache.at, {}, cache.coming_soon);
                     }});
  readers.push_back({"settings", R"({"game_dir":")", R"(","beta":true})", "",
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(Settings settings, parse_settings(doc));
                       return settings.game_dir.value_or("");
                     },
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(Settings settings, parse_settings(doc));
                       return settings_to_json(settings);
                     }});
  readers.push_back({"backup meta", R"({"version":"1","folders":[")", R"("],"uninstalled":false})", "",
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(BackupMeta meta, parse_backup_meta(doc));
                       return meta.folders.at(0);
                     },
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(BackupMeta meta, parse_backup_meta(doc));
                       return backup_meta_to_text(meta);
                     }});
  readers.push_back({"operation record", R"({"owner":")", R"(","operation":"install","commit":0,"done":0,"steps":[]})",
                     "",
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(OperationRecord record, parse_operation_record(doc));
                       return record.owner;
                     },
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(OperationRecord record, parse_operation_record(doc));
                       return operation_record_to_text(record);
                     }});
  readers.push_back({"bug service answer", R"({"ok":true,"issue":")", R"("})", "",
                     [](const std::string& doc) -> Result<std::string> {
                       const ApiResponse answer = read_api_response(doc);
                       if (answer == ApiResponse{}) return err(std::string(kRefusedSilently));
                       return answer.issue.value_or("");
                     },
                     nullptr});
  readers.push_back({"update manifest", R"({"version":"1.2.3","notes":")", R"("})", "",
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(AppUpdateManifest manifest, parse_app_update_manifest(doc));
                       return manifest.notes.value_or("");
                     },
                     nullptr});
  readers.push_back({"release history", R"([{"version":"1.0","notes":")", R"("}])", "",
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(std::vector<AppHistoryEntry> entries, parse_app_history(doc));
                       return entries.at(0).notes.value_or("");
                     },
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(std::vector<AppHistoryEntry> entries, parse_app_history(doc));
                       ordered_json list = ordered_json::array();
                       for (const AppHistoryEntry& entry : entries) list.push_back(app_history_entry_json(entry));
                       return list.dump();
                     }});
  readers.push_back({"page message", R"({"id":1,"op":")", R"("})", "invalid message from the page: ",
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(BridgeMessage message, parse_bridge_message(doc));
                       return message.op;
                     },
                     nullptr});
  readers.push_back({"JSON document", R"({"a":[")", R"("]})", "",
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(json value, parse_json_document(doc));
                       return value["a"][0].get<std::string>();
                     },
                     [](const std::string& doc) -> Result<std::string> {
                       KM_ASSIGN(json value, parse_json_document(doc));
                       return value.dump();
                     }});
  readers.push_back({"sent-file record", R"({"ids":[")", R"("]})", "",
                     [folder](const std::string& doc) -> Result<std::string> {
                       return first_of(read_sent_file(folder / write_new_file(folder, doc)));
                     },
                     [folder](const std::string& doc) -> Result<std::string> {
                       const std::set<std::string> ids = read_sent_file(folder / write_new_file(folder, doc));
                       return sent_file_text(std::vector<std::string>(ids.begin(), ids.end()));
                     }});
  // A bug source's ledger, named from the home folder.
  readers.push_back({"bug ledger", R"({"sent":[")", R"("]})", "",
                     [folder](const std::string& doc) -> Result<std::string> {
                       return first_of(ledger_sent_ids("~/" + write_new_file(folder, doc)));
                     },
                     nullptr});
  return readers;
}

// Each reader reads its document with a plain slot: the table below tests the readers, not their
// documents.
TEST(RecordReaders, EveryReaderReadsItsPlainDocument) {
  TempDir folder;
  ScopedEnv home("HOME", folder.path().string());
  for (const RecordReader& reader : record_readers(folder.path())) {
    auto value = reader.read(reader.before + "plain text" + reader.after);
    ASSERT_TRUE(value.ok()) << reader.name << ": " << value.error();
    EXPECT_EQ(*value, "plain text") << reader.name;
  }
}

// A raw byte below 0x20 inside a string, after 0 to 40 plain bytes: every reader refuses it with
// the JSON reader's text at that byte (NUL ends the string's text).
TEST(RecordReaders, RefuseEveryRawControlByteAtEveryPosition) {
  TempDir folder;
  ScopedEnv home("HOME", folder.path().string());
  for (const RecordReader& reader : record_readers(folder.path())) {
    for (int byte = 0; byte < 0x20; ++byte) {
      for (size_t position = 0; position <= 40; ++position) {
        const std::string doc = reader.before + std::string(position, 'x') + static_cast<char>(byte) + reader.after;
        auto value = reader.read(doc);
        ASSERT_FALSE(value.ok()) << reader.name << ", byte " << byte << " at " << position;
        if (value.error() == kRefusedSilently) continue;
        const std::string column = std::to_string(reader.before.size() + position + 1);
        EXPECT_EQ(value.error(), reader.error_prefix +
                                     (byte == 0 ? "Missing a closing quotation mark in string"
                                                : "Invalid escape character in string") +
                                     " at line 1 column " + column)
            << reader.name << ", byte " << byte << " at " << position;
      }
    }
  }
}

// Escaped surrogate halves: a pair reads as its character and comes back the same from the
// reader's own writer; a half alone, low or high, is refused at its backslash.
TEST(RecordReaders, ReadSurrogatePairsAndRefuseLoneHalves) {
  const struct {
    const char* slot;
    std::optional<std::string> value;  // none: refused
  } cases[] = {
      {R"(a\uD800\uDC00)", "a\xF0\x90\x80\x80"},
      {R"(\uDBFF\uDFFFz)", "\xF4\x8F\xBF\xBFz"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(a\uDC00)", std::nullopt},
      {R"(a\uDFFF)", std::nullopt},
      {R"(a\uD800)", std::nullopt},
      {R"(a\uDBFF)", std::nullopt},
      {R"(a\uDC00\uD800)", std::nullopt},
      {R"(a\uD800\uD800)", std::nullopt},
  };
  TempDir folder;
  ScopedEnv home("HOME", folder.path().string());
  for (const RecordReader& reader : record_readers(folder.path())) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + ", " + c.slot);
      const std::string doc = reader.before + c.slot + reader.after;
      auto value = reader.read(doc);
      if (!c.value) {
        ASSERT_FALSE(value.ok());
        if (value.error() == kRefusedSilently) continue;
        EXPECT_EQ(value.error(), reader.error_prefix + "The surrogate pair in string is invalid at line 1 column " +
                                     std::to_string(reader.before.size() + 2));
        continue;
      }
      ASSERT_TRUE(value.ok()) << value.error();
      EXPECT_EQ(*value, *c.value);
      if (!reader.write_back) continue;
      auto written = reader.write_back(doc);
      ASSERT_TRUE(written.ok()) << written.error();
      auto again = reader.read(*written);
      ASSERT_TRUE(again.ok()) << again.error() << " in " << *written;
      EXPECT_EQ(*again, *c.value);
    }
  }
}

}  // namespace
}  // namespace km
