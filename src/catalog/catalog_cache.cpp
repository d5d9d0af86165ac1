#include "catalog/catalog_cache.h"

#include "catalog/catalog_texts.h"
#include "catalog/formats.h"
#include "core/json_read.h"
#include "core/text.h"

namespace km {

using jr::Presence;
using jr::Source;

std::string catalog_cache_to_text(uint64_t at, const std::vector<CheckedMod>& results,
                                  const std::optional<ComingSoon>& coming_soon) {
  ordered_json rows = ordered_json::array();
  for (const CheckedMod& result : results) {
    ordered_json row = ordered_json::object();
    row["m"] = catalog_mod_to_json(result.m);
    const Latest* release = result.release();
    row["latest"] = release ? latest_to_json(*release) : ordered_json(nullptr);
    row["channel"] = channel_to_json(release ? result.channel : std::nullopt);
    row["error"] = release ? ordered_json(nullptr) : ordered_json(*result.reason());
    row["stable_v"] = value_or_null(result.stable_v);
    row["beta_v"] = value_or_null(result.beta_v);
    rows.push_back(std::move(row));
  }
  ordered_json cache = ordered_json::object();
  cache["at"] = at;
  cache["rows"] = std::move(rows);
  cache["coming_soon"] = coming_soon_to_json(coming_soon);
  // Invalid UTF-8 cannot reach here (every text came through the strict reader); replace rather
  // than throw should that ever change.
  return cache.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void write_catalog_cache(const std::filesystem::path& data_dir, uint64_t at, const std::vector<CheckedMod>& results,
                         const std::optional<ComingSoon>& coming_soon) {
  const std::string text = catalog_cache_to_text(at, results, coming_soon);
  // Each write goes through a temporary file of its own, so two loads finishing together can never
  // interleave their bytes; the last rename wins. A failure only costs the offline answer.
  (void)write_file_atomically(data_dir / kCatalogCacheFile, text);
}

namespace {

Result<Channel> read_channel(Source& src) {
  KM_ASSIGN(jr::Token token, src.peek());
  if (token.kind == jr::Tok::String && (token.text == "stable" || token.text == "beta")) {
    const Channel channel = token.text == "beta" ? Channel::Beta : Channel::Stable;
    src.consume();
    return channel;
  }
  if (token.kind == jr::Tok::String) {
    const std::string value(token.text);
    src.consume();
    return Error{src.located("unknown variant `" + value + "`, expected `stable` or `beta`")};
  }
  return jr::invalid_type(src, token, "a channel");
}

// A reader that also takes null (none). In the list form every value must be there, null or not,
// so the list form uses required fields built from these.
template <class T>
auto nullable(std::optional<T>& target, Result<T> (*reader)(Source&)) {
  return [&target, reader](Source& src) -> Status {
    KM_ASSIGN(bool was_null, jr::take_null(src));
    if (was_null) return ok_status();
    KM_ASSIGN(T value, reader(src));
    target = std::move(value);
    return ok_status();
  };
}

Result<bool> next_is_array(Source& src) {
  KM_ASSIGN(jr::Token token, src.peek());
  return token.kind == jr::Tok::BeginArray;
}

Result<CachedRow> read_cached_row(Source& src) {
  CachedRow row;
  KM_ASSIGN(bool list_form, next_is_array(src));
  const Presence maybe = list_form ? Presence::Required : Presence::Optional;
  KM_TRY(jr::read_record(src, "CachedRow", {
      {"m", Presence::Required, jr::into(row.m, read_catalog_mod)},
      {"latest", maybe, nullable(row.latest, read_latest)},
      {"channel", maybe, nullable(row.channel, read_channel)},
      {"error", maybe, nullable(row.error, jr::read_string)},
      {"stable_v", maybe, nullable(row.stable_v, jr::read_string)},
      {"beta_v", maybe, nullable(row.beta_v, jr::read_string)},
  }));
  return row;
}

Result<CatalogCache> read_cache(Source& src) {
  CatalogCache cache;
  KM_ASSIGN(bool list_form, next_is_array(src));
  KM_TRY(jr::read_record(src, "CatalogCache", {
      {"at", Presence::Required, jr::into(cache.at, jr::read_u64)},
      {"rows", Presence::Required,
       [&cache](Source& s) -> Status {
         return jr::read_list(s, [&](Source& element) -> Status {
           KM_ASSIGN(CachedRow row, read_cached_row(element));
           cache.rows.push_back(std::move(row));
           return ok_status();
         });
       }},
      {"coming_soon", list_form ? Presence::Required : Presence::Optional,
       nullable(cache.coming_soon, read_coming_soon)},
  }));
  return cache;
}

}  // namespace

Result<CatalogCache> parse_catalog_cache(std::string_view text) {
  CatalogCache cache;
  KM_TRY(jr::read_document(text, [&](Source& src) -> Status {
    KM_ASSIGN(cache, read_cache(src));
    return ok_status();
  }));
  return cache;
}

std::optional<CatalogCache> read_catalog_cache(const std::filesystem::path& data_dir) {
  auto bytes = read_file_bytes(data_dir / kCatalogCacheFile);
  if (!bytes.ok()) return std::nullopt;
  auto cache = parse_catalog_cache(*bytes);
  if (!cache.ok()) return std::nullopt;
  return std::move(cache).value();
}

std::optional<CheckedMod> checked_mod_from_cache(CachedRow row) {
  // The file is ours, but anyone can edit it: check the mod as a fresh catalog entry would be.
  CatalogMod mod = merge_folder_patterns(std::move(row.m));
  if (validate_catalog_mod(mod)) return std::nullopt;

  CheckedMod result{std::string(), std::nullopt, std::move(mod), std::move(row.stable_v), std::move(row.beta_v)};
  if (row.latest && row.channel) {
    if (auto problem = check_release(*row.latest)) {
      result.latest = std::move(*problem);
      return result;
    }
    row.latest->beta.reset();
    result.latest = std::move(*row.latest);
    result.channel = row.channel;
    return result;
  }
  result.latest = row.error ? std::move(*row.error) : std::string(catalog_texts::kCachedNoRelease);
  return result;
}

}  // namespace km
