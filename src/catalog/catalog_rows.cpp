#include "catalog/catalog_rows.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "catalog/catalog_cache.h"
#include "catalog/catalog_documents.h"
#include "catalog/catalog_state.h"
#include "catalog/installed_state.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "core/side_thread.h"
#include "core/text.h"
#include "core/versions.h"
#include "game/game_folder.h"

namespace km {

std::optional<Channel> installed_channel_of(const std::optional<std::string>& installed,
                                            const std::optional<std::string>& stable_v,
                                            const std::optional<std::string>& beta_v) {
  if (!installed) return std::nullopt;
  if (stable_v && *installed == *stable_v) return Channel::Stable;
  if (beta_v && *installed == *beta_v) return Channel::Beta;
  if (is_prerelease(*installed)) return Channel::Beta;
  if (!stable_v) return beta_v ? std::optional<Channel>(Channel::Beta) : std::nullopt;
  return compare_versions(*installed, *stable_v) > 0 ? Channel::Beta : Channel::Stable;
}

namespace {

bool folder_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);  // follows links
}

// The folders directly inside one folder, for many lookups by name. The folder is listed once (a
// few system calls however many entries it has) instead of looking up every name on its own; only
// an entry whose kind the listing leaves open (a link, an unknown kind) is looked up. A name the
// listing does not hold can still name a folder on a file system that ignores case, so one that
// differs only in case from an entry, or any name when the folder holds entries beyond ASCII, is
// looked up too. When the folder cannot be listed, every name is looked up.
class FolderListing {
 public:
  explicit FolderListing(std::filesystem::path folder) : folder_(std::move(folder)) {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // A folder that is not there holds nothing; any other failure leaves the lookups to the paths.
      missing_ = errno == ENOENT || errno == ENOTDIR;
      return;
    }
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      ::close(fd);
      return;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir_)) {
      const std::string_view name = entry->d_name;
      if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        beyond_ascii_ = true;
      } else {
        kinds_.emplace(std::string(name), entry->d_type);
        folded_.insert(ascii_lower(name));
      }
      errno = 0;
    }
    if (errno != 0) {  // a listing that broke off proves nothing
      kinds_.clear();
      listed_ = false;
      return;
    }
    listed_ = true;
  }
  ~FolderListing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // Whether `name`, a plain name, is a folder (or a link to one) in the folder.
  bool has_folder(const std::string& name) const {
    if (missing_) return false;
    if (!listed_) return look_up(name);
    if (const auto found = kinds_.find(name); found != kinds_.end()) {
      if (found->second == DT_DIR) return true;
      return (found->second == DT_LNK || found->second == DT_UNKNOWN) && look_up(name);
    }
    return (beyond_ascii_ || folded_.contains(ascii_lower(name))) && look_up(name);
  }

 private:
  bool look_up(const std::string& name) const {
    if (dir_ == nullptr) return folder_exists(folder_ / name);
    struct stat st {};
    return ::fstatat(::dirfd(dir_), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);  // follows links
  }

  std::filesystem::path folder_;
  DIR* dir_ = nullptr;
  bool missing_ = false;
  bool listed_ = false;
  bool beyond_ascii_ = false;
  std::unordered_map<std::string, unsigned char> kinds_;  // entry name to its d_type
  std::unordered_set<std::string> folded_;                // entry names in lower case
};

// What AddOns and the backups hold, for the rows of one load.
struct Disk {
  const InstalledState& reader;
  AddonPaths paths;
  FolderListing addons;
  FolderListing backups;

  Disk(const InstalledState& installed_state, AddonPaths found)
      : reader(installed_state),
        paths(std::move(found)),
        addons(paths.addons_dir),
        backups(reader.backups_folder(paths.data_dir)) {}

  // The installed version, without looking for a TOC file in a main folder that is not there.
  std::optional<std::string> installed(const CatalogMod& mod) const {
    const std::string* main = mod.toc ? &*mod.toc : mod.folders.empty() ? nullptr : &mod.folders.front();
    if (main == nullptr || !is_plain_name(*main) || !addons.has_folder(*main)) return std::nullopt;
    return reader.installed_version(paths.addons_dir, mod);
  }
  // The backup record, without looking into a backup folder that is not there.
  std::optional<InstalledBackup> backup(const ModId& id) const {
    if (!backups.has_folder(id.str())) return std::nullopt;
    return reader.backup(paths.data_dir, id);
  }
};

// What one mod has on the disk.
struct OnDisk {
  std::optional<std::string> installed;
  std::optional<InstalledBackup> backup;
};

// Every mod's installed version and backup record. Each read waits on the file system far longer
// than it works, so a long list is shared among a few threads.
std::vector<OnDisk> read_on_disk(const Disk& disk, const std::vector<CheckedMod>& results) {
  std::vector<OnDisk> out(results.size());
  const auto read = [&disk, &results, &out](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      out[i].installed = disk.installed(results[i].m);
      out[i].backup = disk.backup(results[i].m.id);
    }
  };
  // More threads start faster on an idle machine but make the load's time swing: each brings its
  // own allocator arena, whose memory the main thread later frees.
  constexpr size_t kModsPerThread = 250;
  constexpr size_t kMostThreads = 2;
  const size_t threads = std::clamp<size_t>(results.size() / kModsPerThread, 1, kMostThreads);
  const size_t share = (results.size() + threads - 1) / threads;
  std::vector<std::future<void>> helpers;
  for (size_t t = 1; t < threads; ++t) {
    const size_t begin = t * share;
    const size_t end = std::min(results.size(), begin + share);
    helpers.push_back(start_side_thread([&read, begin, end] { read(begin, end); }, WithoutThread::run_now));
  }
  read(0, std::min(results.size(), share));
  for (std::future<void>& helper : helpers) helper.get();
  return out;
}

CatalogRow build_row(const CheckedMod& result, const Disk* disk, OnDisk* on_disk,
                     const std::map<std::string, std::set<std::string>>& optional_off, bool beta_on) {
  const CatalogMod& mod = result.m;
  CatalogRow row;
  row.id = mod.id;
  row.name = mod.name;
  row.description = mod.description;
  row.icon = mod.icon;
  row.homepage = mod.homepage;
  row.folders = mod.folders;
  row.beta_on = beta_on;

  if (on_disk) {
    row.installed_version = std::move(on_disk->installed);
    if (on_disk->backup) {
      row.backup_version = std::move(on_disk->backup->version);
      row.backup_is_uninstall = on_disk->backup->uninstalled;
    }
  }

  if (const Latest* release = result.release()) {
    row.channel = result.channel;
    if (row.installed_version) {
      row.update_available = compare_versions(release->version, *row.installed_version) > 0;
      row.installed_newer = compare_versions(*row.installed_version, release->version) > 0;
    }
    const auto off = optional_off.find(mod.id.str());
    row.optional.reserve(release->optional.size());
    for (const OptionalFolder& part : release->optional) {
      OptionalPartRow element;
      element.folder = part.folder;
      element.name = part.name.empty() ? part.folder : part.name;
      element.on = off == optional_off.end() || !off->second.contains(part.folder);
      // The folder name comes from the release document: only a plain name is looked up in AddOns.
      element.present = disk && is_plain_name(part.folder) && disk->addons.has_folder(part.folder);
      row.optional.push_back(std::move(element));
    }
    row.has_companion = release->companion.has_value();
    row.latest = result.shared_release();
  } else {
    row.latest_error = *result.reason();
  }
  row.installed_channel = installed_channel_of(row.installed_version, result.stable_v, result.beta_v);
  return row;
}

}  // namespace

void for_each_catalog_row(AppState& state, CatalogState& catalog, const std::vector<CheckedMod>& results,
                          const std::function<void(CatalogRow)>& take) {
  std::optional<Disk> disk;
  if (auto found = require_game_dir(state); found.ok())
    disk.emplace(*catalog.installed_state, std::move(found).value());
  const Settings settings = settings_snapshot(state);

  std::vector<OnDisk> on_disk = disk ? read_on_disk(*disk, results) : std::vector<OnDisk>();
  for (size_t i = 0; i < results.size(); ++i) {
    OnDisk* found = disk ? &on_disk[i] : nullptr;
    take(build_row(results[i], disk ? &*disk : nullptr, found, settings.optional_off, settings.beta));
  }
}

CatalogReply catalog_rows_for(AppState& state, CatalogState& catalog, const std::vector<CheckedMod>& results,
                              std::vector<std::string> skipped, std::optional<ComingSoon> coming_soon) {
  CatalogReply reply;
  reply.mods.reserve(results.size());
  for_each_catalog_row(state, catalog, results, [&reply](CatalogRow row) { reply.mods.push_back(std::move(row)); });
  reply.skipped = std::move(skipped);
  reply.coming_soon = std::move(coming_soon);
  return reply;
}

void replace_loaded_catalog(CatalogState& catalog, std::vector<CheckedMod> results) {
  std::vector<CatalogEntry> entries;
  entries.reserve(results.size());
  for (CheckedMod& result : results) entries.emplace_back(std::move(result.m), result.shared_release());
  {
    std::lock_guard lock(catalog.entries_mutex);
    catalog.entries.swap(entries);
  }
  entries.clear();  // the previous catalog, freed outside the lock
}

CatalogReply build_catalog_rows(AppState& state, CatalogState& catalog, std::vector<CheckedMod> results,
                                std::vector<std::string> skipped, std::optional<ComingSoon> coming_soon) {
  CatalogReply reply = catalog_rows_for(state, catalog, results, std::move(skipped), std::move(coming_soon));
  replace_loaded_catalog(catalog, std::move(results));
  return reply;
}

namespace {

void write_row(JsonTextWriter& out, const CatalogRow& row) {
  out.begin_object();
  out.key("id");
  out.text(row.id);
  out.key("name");
  out.text(row.name);
  out.key("description");
  out.text(row.description);
  out.key("icon");
  out.text_or_null(row.icon);
  out.key("homepage");
  out.text_or_null(row.homepage);
  out.key("folders");
  out.texts(row.folders);
  out.key("installed_version");
  out.text_or_null(row.installed_version);
  out.key("latest");
  if (row.latest)
    write_latest(out, *row.latest);
  else
    out.null();
  out.key("latest_error");
  out.text_or_null(row.latest_error);
  out.key("update_available");
  out.boolean(row.update_available);
  out.key("channel");
  write_channel(out, row.channel);
  out.key("beta_on");
  out.boolean(row.beta_on);
  out.key("installed_newer");
  out.boolean(row.installed_newer);
  out.key("installed_channel");
  write_channel(out, row.installed_channel);
  out.key("optional");
  out.begin_array();
  for (const OptionalPartRow& part : row.optional) {
    out.begin_array();
    out.text(part.folder);
    out.text(part.name);
    out.boolean(part.on);
    out.boolean(part.present);
    out.end_array();
  }
  out.end_array();
  out.key("backup_version");
  out.text_or_null(row.backup_version);
  out.key("backup_is_uninstall");
  out.boolean(row.backup_is_uninstall);
  out.key("has_companion");
  out.boolean(row.has_companion);
  out.end_object();
}

}  // namespace

CatalogReplyText::CatalogReplyText() {
  out_.begin_object();
  out_.key("mods");
  out_.begin_array();
}

void CatalogReplyText::add(const CatalogRow& row) { write_row(out_, row); }

std::string CatalogReplyText::finish(const std::vector<std::string>& skipped,
                                     const std::optional<ComingSoon>& coming_soon,
                                     const std::optional<std::string>& offline,
                                     const std::optional<uint64_t>& cached_at) {
  JsonTextWriter& out = out_;
  out.end_array();
  out.key("skipped");
  out.texts(skipped);
  out.key("coming_soon");
  write_coming_soon(out, coming_soon);
  out.key("offline");
  out.text_or_null(offline);
  out.key("cached_at");
  out.number_or_null(cached_at);
  out.end_object();
  return out.take();
}

std::string catalog_reply_to_text(const CatalogReply& reply) {
  CatalogReplyText text;
  for (const CatalogRow& row : reply.mods) text.add(row);
  return text.finish(reply.skipped, reply.coming_soon, reply.offline, reply.cached_at);
}

}  // namespace km
