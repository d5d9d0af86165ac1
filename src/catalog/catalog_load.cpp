// Loading the catalog into its state, the offline answer, and the lookups of the loaded catalog.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <variant>

#include "catalog/catalog.h"
#include "catalog/catalog_cache.h"
#include "catalog/catalog_documents.h"
#include "catalog/catalog_rows.h"
#include "catalog/catalog_state.h"
#include "catalog/catalog_texts.h"
#include "core/address_policy.h"
#include "core/app_state.h"
#include "core/http.h"
#include "core/settings.h"
#include "core/side_thread.h"
#include "core/text.h"

namespace km {

namespace texts = catalog_texts;

Result<CatalogEntry> find_catalog_mod(CatalogState& catalog, std::string_view id) {
  std::lock_guard lock(catalog.entries_mutex);
  for (const CatalogEntry& entry : catalog.entries) {
    if (entry.m.id == id) return entry;
  }
  return err(texts::not_in_catalog(id));
}

std::vector<CatalogEntry> clone_catalog_entries(CatalogState& catalog) {
  std::lock_guard lock(catalog.entries_mutex);
  return catalog.entries;
}

bool coming_soon_is_shown(const ComingSoon& announcement) {
  if (trim_unicode(announcement.title).empty()) return false;
  if (!announcement.icon.starts_with("https://")) return false;
  if (announcement.url && !announcement.url->starts_with("https://")) return false;
  return true;
}

namespace {

// Set when the catalog arrived but could not be read (not UTF-8, not JSON, not a catalog): a
// document error, which the page must not word as a network failure.
Result<Catalog> fetch_catalog(HttpClient& client, const std::string& url, bool& unreadable) {
  unreadable = false;
  KM_ASSIGN(std::string body, http_get_document_bytes(client, url));
  auto catalog = parse_catalog(body);
  if (!catalog.ok()) {
    unreadable = true;
    return err(http_texts::with_url(url, catalog.error()));
  }
  return std::move(catalog).value();
}

// The separate beta release, or none when any step on its way fails (its error is not shown).
std::optional<Latest> fetch_separate_beta(HttpClient& client, const std::string& url) {
  if (!is_https_or_loopback(url)) return std::nullopt;
  auto body = http_get_document_bytes(client, url);
  if (!body.ok()) return std::nullopt;
  auto release = parse_latest(*body);
  if (!release.ok() || check_release(*release)) return std::nullopt;
  return std::move(release).value();
}

Result<ReleasePair> fetch_release_document(HttpClient& client, const std::string& url) {
  if (!is_https_or_loopback(url)) return err(texts::address_not_https(url));
  KM_ASSIGN(json document, http_get_text(client, url));
  return read_release_json(document);
}

CheckedMod check_mod(HttpClient& client, CatalogMod mod, bool beta_on) {
  CheckedMod result{std::string(), std::nullopt, std::move(mod), std::nullopt, std::nullopt};
  std::optional<Latest> separate_beta;
  if (result.m.latest_beta && beta_on) separate_beta = fetch_separate_beta(client, *result.m.latest_beta);

  auto pair = fetch_release_document(client, result.m.latest);
  if (!pair.ok()) {
    result.latest = pair.error();
    return result;
  }
  const ReleasePair& releases = *pair;
  if (releases.stable) result.stable_v = releases.stable->version;
  const std::optional<Latest>& beta_candidate = separate_beta ? separate_beta : releases.beta;
  if (beta_candidate) result.beta_v = beta_candidate->version;
  auto chosen = choose_release(releases.stable, beta_candidate, beta_on);
  if (!chosen.ok()) {
    result.latest = chosen.error();
    return result;
  }
  result.channel = chosen->is_beta ? Channel::Beta : Channel::Stable;
  result.latest = std::make_shared<const Latest>(std::move(chosen->release));
  return result;
}

Result<CatalogReply> offline_answer(AppState& state, CatalogState& loaded, const std::string& failure,
                                    bool unreadable) {
  std::optional<CatalogCache> cache = read_catalog_cache(state.data_dir);
  if (!cache) return err(unreadable ? texts::unreadable(failure) : texts::unreachable(failure));
  std::vector<CheckedMod> results;
  for (CachedRow& row : cache->rows) {
    if (auto checked = checked_mod_from_cache(std::move(row))) results.push_back(std::move(*checked));
  }
  CatalogReply reply = build_catalog_rows(state, loaded, std::move(results), {}, std::move(cache->coming_soon));
  reply.offline = failure;
  reply.cached_at = cache->at;
  return reply;
}

struct OnlineLoad {
  std::vector<std::string> skipped;
  std::optional<ComingSoon> coming_soon;
};
// An online load whose rows were handed over one by one, or the offline answer (or why there is none).
using LoadEnd = std::variant<OnlineLoad, Result<CatalogReply>>;

LoadEnd run_load(AppState& state, CatalogState& loaded, const std::function<void(CatalogRow)>& take_row) {
  const std::string url = resolve_catalog_url(state);
  const uint64_t fetched_at = unix_seconds_now();
  bool unreadable = false;
  auto catalog = fetch_catalog(*state.http, url, unreadable);
  {
    std::lock_guard lock(loaded.last_fetch_mutex);
    loaded.last_fetch =
        CatalogFetch{fetched_at, catalog.ok() ? std::nullopt : std::optional<std::string>(catalog.error())};
  }
  if (!catalog.ok()) return offline_answer(state, loaded, catalog.error(), unreadable);

  const bool beta_on = settings_snapshot(state).beta;
  OnlineLoad load;
  load.coming_soon = std::move(catalog->coming_soon);
  if (load.coming_soon && !coming_soon_is_shown(*load.coming_soon)) load.coming_soon.reset();

  std::vector<CheckedMod> results;
  results.reserve(catalog->mods.size());
  for (ListedMod& listed : catalog->mods) {
    Result<CatalogMod> mod = checked_catalog_mod(merge_folder_patterns(std::move(listed)));
    if (!mod.ok()) {
      load.skipped.push_back(mod.error());
      continue;
    }
    results.push_back(check_mod(*state.http, std::move(mod).value(), beta_on));
  }

  // The cache is written from the results on a thread of its own while the rows are built (both
  // only read them), and is in place before the loaded catalog takes the results over.
  const uint64_t checked_at = unix_seconds_now();
  const auto write_cache = [&state, &results, &load, checked_at] {
    JsonTextWriter cache_text;
    write_catalog_cache_text(cache_text, checked_at, results, load.coming_soon);
    write_catalog_cache(state.data_dir, cache_text.view());
  };
  std::future<void> cache_written = start_side_thread(write_cache, WithoutThread::run_now);
  for_each_catalog_row(state, loaded, results, take_row);
  if (cache_written.valid()) cache_written.wait();
  replace_loaded_catalog(loaded, std::move(results));
  return load;
}

}  // namespace

Result<CatalogReply> load_catalog(AppState& state, CatalogState& catalog) {
  CatalogReply reply;
  LoadEnd end = run_load(state, catalog, [&reply](CatalogRow row) { reply.mods.push_back(std::move(row)); });
  if (auto* offline = std::get_if<Result<CatalogReply>>(&end)) return std::move(*offline);
  OnlineLoad& online = std::get<OnlineLoad>(end);
  reply.skipped = std::move(online.skipped);
  reply.coming_soon = std::move(online.coming_soon);
  return reply;
}

// The rows are written into the reply's text as they are built, so a long catalog never holds them all.
Result<JsonText> load_catalog_command(AppState& state, CatalogState& catalog, const json&) {
  CatalogReplyText text;
  LoadEnd end = run_load(state, catalog, [&text](CatalogRow row) { text.add(row); });
  if (auto* offline = std::get_if<Result<CatalogReply>>(&end)) {
    KM_ASSIGN(CatalogReply reply, std::move(*offline));
    return JsonText{catalog_reply_to_text(reply)};
  }
  OnlineLoad& online = std::get<OnlineLoad>(end);
  return JsonText{text.finish(online.skipped, online.coming_soon, std::nullopt, std::nullopt)};
}

}  // namespace km
