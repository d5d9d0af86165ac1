// catalog-cache.json: the outcome of the last load whose catalog request succeeded, so the page can
// still show the mods while the computer is offline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/records.h"
#include "core/json_read.h"
#include "core/result.h"

namespace km {

// Compact JSON text written straight from the records, without a tree in between: the same bytes
// that an ordered_json tree of the same keys and values gives once dumped compactly (UTF-8 as it
// is, invalid UTF-8 replaced by U+FFFD, keys in the order written).
class JsonTextWriter {
 public:
  JsonTextWriter();
  ~JsonTextWriter();
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void text(std::string_view value);
  void text_or_null(const std::optional<std::string>& value);
  void texts(const std::vector<std::string>& values);  // a list of texts
  void boolean(bool value);
  void null();
  void number(uint64_t value);
  void number_or_null(const std::optional<uint64_t>& value);
  // A free-form value, written as the tree writer writes it.
  void tree(const ordered_json& value);

  // The text written so far, valid until the next write.
  std::string_view view() const;
  // The text, with room for kRoomBehind more bytes, so that a caller that wraps it (the page
  // bridge's envelope) need not copy it again; the writer starts afresh.
  std::string take();
  static constexpr size_t kRoomBehind = 64;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The record writers: the records of catalog/catalog_documents.h as text.
void write_catalog_mod(JsonTextWriter& out, const CatalogMod& mod);
void write_latest(JsonTextWriter& out, const Latest& release);
void write_coming_soon(JsonTextWriter& out, const std::optional<ComingSoon>& announcement);  // null when none
void write_channel(JsonTextWriter& out, const std::optional<Channel>& channel);              // null when none

inline constexpr std::string_view kCatalogCacheFile = "catalog-cache.json";

struct CachedRow {
  ListedMod m;
  std::optional<Latest> latest;
  std::optional<Channel> channel;
  std::optional<std::string> error;
  std::optional<std::string> stable_v;
  std::optional<std::string> beta_v;
};

struct CatalogCache {
  uint64_t at = 0;
  std::vector<CachedRow> rows;
  std::optional<ComingSoon> coming_soon;
};

// The file's text, written into `out`: compact, keys in declared order, every key written (absent
// values as null).
void write_catalog_cache_text(JsonTextWriter& out, uint64_t at, const std::vector<CheckedMod>& results,
                              const std::optional<ComingSoon>& coming_soon);
// Puts the file's text in place through a temporary file of its own and a rename; failures are
// ignored. The file is not flushed to the disk: a power cut that tears it leaves a file that does
// not read, which only costs the offline answer.
void write_catalog_cache(const std::filesystem::path& data_dir, std::string_view text);

// Reads the file's text; any problem makes the whole cache unusable.
Result<CatalogCache> parse_catalog_cache(std::string_view text);
// None when the file is missing, unreadable or does not read.
std::optional<CatalogCache> read_catalog_cache(const std::filesystem::path& data_dir);

// A cached row as a mod result: its release with its channel, else its error or "no release".
// The row is checked again like a catalog entry (a hand-edited cache must never name a path outside
// the data folder): none when it fails the entry check.
std::optional<CheckedMod> checked_mod_from_cache(CachedRow row);

}  // namespace km
