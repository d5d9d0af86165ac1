// The rows the page draws for the loaded catalog, and the answer of load_catalog.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_cache.h"
#include "catalog/records.h"
#include "core/json_read.h"

namespace km {

// One optional part of the chosen release as the card shows it.
struct OptionalPartRow {
  std::string folder;
  std::string name;      // the part's name, or its folder when the name is empty
  bool on = true;        // not switched off for this mod
  bool present = false;  // the folder exists in AddOns
  bool operator==(const OptionalPartRow&) const = default;
};

// One mod's card.
struct CatalogRow {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> icon;
  std::optional<std::string> homepage;
  std::vector<std::string> folders;
  std::optional<std::string> installed_version;
  std::shared_ptr<const Latest> latest;  // the loaded catalog's own
  std::optional<std::string> latest_error;
  bool update_available = false;
  std::optional<Channel> channel;
  bool beta_on = false;
  bool installed_newer = false;
  std::optional<Channel> installed_channel;
  std::vector<OptionalPartRow> optional;
  std::optional<std::string> backup_version;
  bool backup_is_uninstall = false;
  bool has_companion = false;
};

// The answer of load_catalog.
struct CatalogReply {
  std::vector<CatalogRow> mods;
  std::vector<std::string> skipped;
  std::optional<ComingSoon> coming_soon;
  std::optional<std::string> offline;  // the catalog request's failure on an offline answer
  std::optional<uint64_t> cached_at;   // the cache's `at` on an offline answer
};

// The channel the installed copy belongs to (none when nothing is installed).
std::optional<Channel> installed_channel_of(const std::optional<std::string>& installed,
                                            const std::optional<std::string>& stable_v,
                                            const std::optional<std::string>& beta_v);

// One row per result with what is installed in AddOns and what the backup holds; each row shares its
// result's release. Without a usable game folder, every installed and backup field stays empty. The
// results are only read.
CatalogReply catalog_rows_for(AppState& state, CatalogState& catalog, const std::vector<CheckedMod>& results,
                              std::vector<std::string> skipped, std::optional<ComingSoon> coming_soon);
// The same rows handed one at a time, in order, to `take`, so that a caller that only writes each
// row out never holds them all.
void for_each_catalog_row(AppState& state, CatalogState& catalog, const std::vector<CheckedMod>& results,
                          const std::function<void(CatalogRow)>& take);
// Replaces the loaded catalog with one entry per result (also those without a release), which takes
// the result's mod over and shares its release.
void replace_loaded_catalog(CatalogState& catalog, std::vector<CheckedMod> results);
// The rows, then the loaded catalog replaced.
CatalogReply build_catalog_rows(AppState& state, CatalogState& catalog, std::vector<CheckedMod> results,
                                std::vector<std::string> skipped, std::optional<ComingSoon> coming_soon);

// The reply as compact JSON text, written straight from the rows (invalid UTF-8 replaced), keys
// in declared order, every key written (absent values as null).
std::string catalog_reply_to_text(const CatalogReply& reply);

// The same text written a row at a time, as the rows are built: the rows first, then the rest of
// the reply.
class CatalogReplyText {
 public:
  CatalogReplyText();

  void add(const CatalogRow& row);
  // The whole text; the writer is done with it.
  std::string finish(const std::vector<std::string>& skipped, const std::optional<ComingSoon>& coming_soon,
                     const std::optional<std::string>& offline, const std::optional<uint64_t>& cached_at);

 private:
  JsonTextWriter out_;
};

}  // namespace km
