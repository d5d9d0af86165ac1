#include "addons/addons_commands.h"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>

#include "addons/addon_services.h"
#include "addons/addons_state.h"
#include "addons/addons_texts.h"
#include "addons/install.h"
#include "addons/leftovers.h"
#include "addons/mod_folders.h"
#include "addons/mod_locks.h"
#include "addons/toc.h"
#include "catalog/catalog.h"
#include "catalog/catalog_state.h"
#include "core/address_policy.h"
#include "core/app_state.h"
#include "core/executor.h"
#include "core/http.h"
#include "core/http_download.h"
#include "core/settings.h"
#include "game/game_folder.h"

namespace km {
namespace texts = addons_texts;

namespace {

// Runs file or process work on the blocking pool; a task that ends without an answer (the pool is
// shutting down) becomes `ended`.
template <class T, class F>
Result<T> on_blocking_pool(AppState& state, F&& work, Result<T> ended) {
  try {
    return run_blocking(*state.executor, std::forward<F>(work));
  } catch (const std::future_error&) {
    return ended;
  }
}

// The release for the user's channel from the mod's release document, fetched again now.
std::optional<Latest> fresh_release(AppState& state, const CatalogMod& mod, bool beta_on) {
  if (!state.http || !is_https_or_loopback(mod.latest)) return std::nullopt;
  auto document = http_get_text(*state.http, mod.latest);
  if (!document.ok()) return std::nullopt;
  auto pair = read_release_json(*document);
  if (!pair.ok()) return std::nullopt;
  auto chosen = choose_release(pair->stable, pair->beta, beta_on);
  if (!chosen.ok()) return std::nullopt;
  return std::move(chosen->release);
}

void remember_release(CatalogState& catalog, std::string_view mod_id, const Latest& release) {
  std::lock_guard lock(catalog.entries_mutex);
  for (CatalogEntry& entry : catalog.entries) {
    if (entry.m.id == mod_id) {
      entry.latest = std::make_shared<const Latest>(release);
      return;
    }
  }
}

// The game-running check, started on the blocking pool so that listing the processes runs beside
// the download instead of before it; only the reply's advice reads its answer. It holds copies of
// what it calls, and every way out of the install waits for it, so the check never outlives the
// services it was given. An answer that never comes (the pool is shutting down) counts as not running.
class GameRunningCheck {
 public:
  GameRunningCheck(Executor& executor, std::function<bool()> check) {
    auto task = std::make_shared<std::packaged_task<bool()>>(std::move(check));
    answer_ = task->get_future();
    executor.spawn_blocking([task] { (*task)(); });
  }
  ~GameRunningCheck() {
    if (answer_.valid()) answer_.wait();
  }
  GameRunningCheck(const GameRunningCheck&) = delete;
  GameRunningCheck& operator=(const GameRunningCheck&) = delete;

  bool running() {
    try {
      return answer_.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

 private:
  std::future<bool> answer_;
};

Result<ordered_json> reply_json(const InstallReply& reply) {
  return ordered_json::parse(write_install_reply_json(reply));
}

// The other mods of the loaded catalog: an operation on one leaves the folders they ship in
// AddOns, and keeps the player's files in the folders they share.
OtherMods other_mods(CatalogState& catalog, std::string_view mod_id) {
  OtherMods others;
  for (CatalogEntry& entry : clone_catalog_entries(catalog))
    if (entry.m.id != mod_id) others.mods.push_back(std::move(entry.m));
  return others;
}

// The note that tells which of the mod's folders stayed in AddOns for other mods, after `note`.
std::optional<std::string> with_kept_folders(std::optional<std::string> note, const std::vector<KeptFolder>& kept) {
  if (kept.empty()) return note;
  std::vector<std::string> folders, mods;
  for (const KeptFolder& folder : kept) {
    folders.push_back(folder.folder);
    if (std::find(mods.begin(), mods.end(), folder.mod) == mods.end()) mods.push_back(folder.mod);
  }
  const std::string said = texts::folders_stay_for(folders, mods);
  return note ? *note + " " + said : said;
}

using FileTask = std::function<Result<InstallOutcome>(const ModFileOps&)>;

Result<InstallReply> run_file_task(AppState& state, AddonsState& addons, std::string_view mod_id,
                                   const FileTask& task) {
  const ModFileOps files = addons.services->files;
  auto lock = lock_mod(mod_id);
  KM_ASSIGN(InstallOutcome outcome, on_blocking_pool<InstallOutcome>(
                                        state, [&] { return task(files); }, err(std::string(texts::kTaskEnded))));
  std::optional<std::string> note = with_kept_folders(std::nullopt, outcome.kept_for_others);
  return InstallReply{std::move(outcome), std::nullopt, std::move(note)};
}

// The parts of the mod the user switched off.
std::vector<std::string> parts_off(AppState& state, const std::string& mod_id) {
  const Settings settings = settings_snapshot(state);
  const auto off = settings.optional_off.find(mod_id);
  if (off == settings.optional_off.end()) return {};
  return std::vector<std::string>(off->second.begin(), off->second.end());
}

}  // namespace

Result<InstallReply> install_core(AppState& state, CatalogState& catalog, AddonsState& addons,
                                  std::string_view mod_id) {
  const std::string id(mod_id);
  KM_ASSIGN(const AddonPaths paths, require_game_dir(state));
  KM_ASSIGN(const CatalogEntry entry, find_catalog_mod(catalog, id));
  const AddonServices services = *addons.services;

  GameRunningCheck game_running(*state.executor, services.game_running);
  const bool beta_on = settings_snapshot(state).beta;

  std::optional<Latest> release = fresh_release(state, entry.m, beta_on);
  if (!release && entry.latest) release = *entry.latest;  // why the fresh choice failed is not the user's concern
  if (!release || !is_https_or_loopback(release->url)) return err(std::string(texts::kNoDownload));
  release->beta.reset();
  remember_release(catalog, id, *release);

  CatalogMod mod = entry.m;
  const OtherMods others = other_mods(catalog, id);
  for (const std::string& folder : release->folders) {
    if (is_plain_name(folder) && std::find(mod.folders.begin(), mod.folders.end(), folder) == mod.folders.end())
      mod.folders.push_back(folder);
  }

  // Held in memory and hashed as it arrives, so the install checks a digest instead of reading the
  // whole archive once more before unpacking it.
  KM_ASSIGN(const DownloadedFile zip, http_download_file(*state.http, release->url));

  InstallOutcome outcome;
  {
    auto lock = lock_mod(id);
    // Which parts are off is read only now, under the mod's lock: a part switched off while the
    // zip downloaded stays out, and its switch (which waits for the lock to move the folder out)
    // finds the install done.
    std::vector<std::string> skip_list;
    const Settings settings = settings_snapshot(state);
    const auto off = settings.optional_off.find(id);
    for (const OptionalFolder& part : release->optional) {
      if (off != settings.optional_off.end() && off->second.count(part.folder)) skip_list.push_back(part.folder);
    }
    KM_ASSIGN(outcome, on_blocking_pool<InstallOutcome>(
                           state,
                           [&] {
                             return install_from_hashed_zip(paths, mod, zip.bytes(), zip.sha256_hex(), release->sha256,
                                                            skip_list, others, services.files);
                           },
                           err(std::string(texts::kTaskEnded))));
  }

  std::optional<std::string> note;
  if (release->companion && !services.companion_up_to_date(id, *release->companion)) {
    auto updated = services.update_companion(id, *release->companion);
    if (!updated.ok()) {
      note = texts::companion_update_failed(updated.error());
    } else if (*updated) {
      note = std::string(texts::kCompanionRestarted);
    }
  }
  if (game_running.running())
    note = note ? std::string(texts::kReloadAdvice) + " " + *note : std::string(texts::kReloadAdvice);
  note = with_kept_folders(std::move(note), outcome.kept_for_others);

  return InstallReply{std::move(outcome), release->changelog, std::move(note)};
}

Result<ordered_json> install_mod_command(AppState& state, CatalogState& catalog, AddonsState& addons,
                                         const json& args) {
  KM_ASSIGN(const InstallReply reply, install_core(state, catalog, addons, args.at("id").get<std::string>()));
  return reply_json(reply);
}

Result<ordered_json> uninstall_mod_command(AppState& state, CatalogState& catalog, AddonsState& addons,
                                           const json& args) {
  const std::string id = args.at("id").get<std::string>();
  KM_ASSIGN(const AddonPaths paths, require_game_dir(state));
  KM_ASSIGN(const CatalogEntry entry, find_catalog_mod(catalog, id));
  // No process keeps running from a mod being removed; a companion this application did not start
  // is left alone and does not stop the uninstall.
  if (const Companion* companion = entry.latest_companion()) (void)addons.services->stop_companion(id, *companion);
  // A folder another installed mod ships stays in AddOns for it.
  const OtherMods others = other_mods(catalog, id);
  KM_ASSIGN(const InstallReply reply, run_file_task(state, addons, id, [&](const ModFileOps& files) {
              return uninstall_task(paths, entry.m, others, files);
            }));
  return reply_json(reply);
}

Result<ordered_json> rollback_mod_command(AppState& state, CatalogState& catalog, AddonsState& addons,
                                          const json& args) {
  const std::string id = args.at("id").get<std::string>();
  KM_ASSIGN(const AddonPaths paths, require_game_dir(state));
  KM_ASSIGN(const CatalogEntry entry, find_catalog_mod(catalog, id));
  const OtherMods others = other_mods(catalog, id);
  const std::vector<std::string> off = parts_off(state, id);
  KM_ASSIGN(const InstallReply reply, run_file_task(state, addons, id, [&](const ModFileOps& files) {
              return rollback_task(paths, entry.m, off, others, files);
            }));
  return reply_json(reply);
}

Result<ordered_json> set_optional_command(AppState& state, CatalogState& catalog, AddonsState& addons,
                                          const json& args) {
  const std::string id = args.at("id").get<std::string>();
  const std::string folder = args.at("folder").get<std::string>();
  const bool on = args.at("on").get<bool>();

  KM_ASSIGN(const CatalogEntry entry, find_catalog_mod(catalog, id));
  const bool is_part = entry.latest && std::any_of(entry.latest->optional.begin(), entry.latest->optional.end(),
                                                   [&](const OptionalFolder& part) { return part.folder == folder; });
  if (!is_part) return err(texts::not_optional_part(folder));
  KM_ASSIGN(const AddonPaths paths, require_game_dir(state));

  // Asked under the mod's lock: an install, rollback or uninstall of the mod running now has its
  // folders out of AddOns half-way, and the answer must be the one it leaves.
  bool installed = false;
  CatalogMod mod = entry.m;
  {
    auto lock = lock_mod(id);
    auto current = find_catalog_mod(catalog, id);
    installed = current.ok() && installed_version(paths.addons_dir, current->m).has_value();
    if (current.ok()) mod = current->m;
  }

  KM_TRY(update_settings(state, [&](Settings& settings) {
    auto& off = settings.optional_off[id];
    if (on)
      off.erase(folder);
    else
      off.insert(folder);
  }));

  if (!installed) return ordered_json(nullptr);  // the next install applies the setting
  if (!on) {
    auto lock = lock_mod(id);
    KM_TRY(switch_part_off(paths, mod, folder, other_mods(catalog, id), /*wait=*/true, addons.services->files));
    return ordered_json(nullptr);
  }
  KM_ASSIGN(const InstallReply reply, install_core(state, catalog, addons, id));
  return reply_json(reply);
}

Result<ordered_json> find_leftovers_command(AppState& state, CatalogState& catalog, const json&) {
  KM_ASSIGN(const std::vector<LeftoverFolder> leftovers, list_leftovers(state, catalog));
  ordered_json reply = ordered_json::array();
  for (const LeftoverFolder& leftover : leftovers) {
    ordered_json element = ordered_json::object();
    element["folder"] = leftover.folder;
    element["owner"] = leftover.owner;
    reply.push_back(std::move(element));
  }
  return reply;
}

Result<ordered_json> remove_leftovers_command(AppState& state, CatalogState& catalog, AddonsState& addons,
                                              const json& args) {
  std::vector<std::string> requested;
  for (const json& name : args.at("folders")) requested.push_back(name.get<std::string>());

  KM_ASSIGN(const AddonPaths paths, require_game_dir(state));
  KM_ASSIGN(const std::vector<LeftoverFolder> listed, list_leftovers(state, catalog));

  uint64_t handled = 0;
  for (const std::string& name : requested) {
    auto leftover =
        std::find_if(listed.begin(), listed.end(), [&](const LeftoverFolder& l) { return l.folder == name; });
    if (leftover == listed.end()) continue;  // no longer a leftover: dropped without a word
    // This runs on the main thread, which must never wait for a mod's long install.
    std::optional<std::unique_lock<std::mutex>> lock;
    if (const std::optional<std::string>& owner_id = leftover->owner_id) {
      lock = try_lock_mod(*owner_id);
      if (!lock) return err(texts::mod_busy(name, leftover->owner));
    }
    KM_TRY(remove_addon_folder(paths, "leftovers", name, /*wait=*/false, addons.services->files));
    ++handled;
  }
  return ordered_json(handled);
}

}  // namespace km
