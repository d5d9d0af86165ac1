// The entry check of catalog mods and the release choice.
#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

#include "catalog/catalog.h"
#include "catalog/catalog_documents.h"
#include "catalog/catalog_texts.h"
#include "catalog/keep_path.h"
#include "catalog/record_fields.h"
#include "core/address_policy.h"
#include "core/mod_id.h"
#include "core/plain_name.h"
#include "core/versions.h"

namespace km {

namespace texts = catalog_texts;

// Appends the folder patterns to the folder list, so later checks see one list with the listed
// folders first. Folders A, B with patterns B, C give A, B, C. It has to run before
// checked_catalog_mod, which refuses a mod whose folder list is empty.
ListedMod merge_folder_patterns(ListedMod mod) {
  std::vector<std::string> patterns = std::move(mod.folder_patterns);
  mod.folder_patterns.clear();
  for (std::string& entry : patterns) {
    // The search also covers entries appended by this loop, so a pattern given twice is added
    // once.
    if (std::find(mod.folders.begin(), mod.folders.end(), entry) == mod.folders.end())
      mod.folders.push_back(std::move(entry));
  }
  return mod;
}

namespace {
bool is_one_of(const std::vector<std::string>& folders, std::string_view name) {
  return std::find(folders.begin(), folders.end(), name) != folders.end();
}

// The listed mod's fields under the checked id: every field of the record's list but the id, so a
// field added to the list comes along.
template <size_t... Places>
void move_fields_but_id(ListedMod& from, CatalogMod& to, std::index_sequence<Places...>) {
  constexpr auto& from_fields = record_fields::kFieldsOf<ListedMod>.fields;
  constexpr auto& to_fields = record_fields::kFieldsOf<CatalogMod>.fields;
  // Fields are paired by position, so both lists must hold matching fields at the same places,
  // with the id first for the shift by one to skip it.
  static_assert(std::get<0>(from_fields).name == "id");
  ((to.*std::get<Places + 1>(to_fields).member = std::move(from.*std::get<Places + 1>(from_fields).member)), ...);
}

CatalogMod with_checked_id(ModId id, ListedMod listed) {
  CatalogMod mod{.id = std::move(id)};
  constexpr size_t kFields = std::tuple_size_v<std::decay_t<decltype(record_fields::kFieldsOf<ListedMod>.fields)>>;
  move_fields_but_id(listed, mod, std::make_index_sequence<kFields - 1>{});
  return mod;
}

}  // namespace

// Judges the text alone, without looking at the disk. With Foo among the folders, "Foo/data.lua"
// and "Foo" pass, while "Bar/data.lua" and "/Foo" give none.
std::optional<KeepPath> KeepPath::parse(std::string_view text, const std::vector<std::string>& folders) {
  // Two dots are refused anywhere, not just as a whole path part, so "Foo/a..b" fails too.
  if (text.find("..") != std::string_view::npos) return std::nullopt;
  if (text.starts_with('/')) return std::nullopt;
  // A NUL would end the path where the system reads it, short of what the check saw.
  if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
  // Without a slash, find gives npos and substr yields the whole text, so the entry must then be a
  // folder itself.
  if (!is_one_of(folders, text.substr(0, text.find('/')))) return std::nullopt;
  return KeepPath(std::string(text));
}

// Stops at the first bad entry; an empty keep list gives an empty result, not an error.
Result<std::vector<KeepPath>> checked_keep_paths(const CatalogMod& mod) {
  std::vector<KeepPath> paths;
  for (const std::string& text : mod.keep) {
    std::optional<KeepPath> path = KeepPath::parse(text, mod.folders);
    if (!path) return err(texts::bad_keep(mod.id, text));
    paths.push_back(std::move(*path));
  }
  return paths;
}

// The first failing check decides the message. The id comes first because CatalogMod needs a ModId
// and the later messages name the mod by it.
Result<CatalogMod> checked_catalog_mod(ListedMod listed) {
  std::optional<ModId> id = ModId::parse(listed.id);
  if (!id) return err(texts::id_not_plain(listed.id));
  CatalogMod mod = with_checked_id(std::move(*id), std::move(listed));
  if (mod.folders.empty()) return err(texts::no_folders(mod.id));
  for (const std::string& folder : mod.folders) {
    if (!is_plain_name(folder) && !is_folder_pattern(folder)) return err(texts::bad_folder(mod.id, folder));
  }
  if (mod.toc && !is_one_of(mod.folders, *mod.toc)) return err(texts::bad_toc(mod.id, *mod.toc));
  // Parsed only for the error: the paths are dropped and the mod keeps its entries as text.
  if (auto keep = checked_keep_paths(mod); !keep.ok()) return err(keep.error());
  return mod;
}

// Returns the first problem found, or none when the release passes, so a result that tests true
// means failure.
std::optional<std::string> check_release(const Latest& release) {
  // The cast matters because isxdigit is undefined for the negative values that bytes from 0x80 up
  // have where char is signed.
  const bool hex = release.sha256.size() == 64 && std::all_of(release.sha256.begin(), release.sha256.end(), [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   });
  if (!hex) return std::string(texts::kBadSha256);
  if (!release.url.starts_with("https://") && !release.url.starts_with("http://"))
    return std::string(texts::kUrlNotHttp);
  if (!is_https_or_loopback(release.url)) return std::string(texts::kUrlNotHttps);
  return std::nullopt;
}

// The top level is read as the stable release only when its version is a string, so a document
// holding just a beta object still gives a pair.
Result<ReleasePair> read_release_json(const json& document) {
  if (!document.is_object()) return err(std::string(texts::kNoRelease));
  ReleasePair pair;
  const auto version = document.find("version");
  if (version != document.end() && version->is_string()) {
    auto stable = latest_from_value(document);
    if (!stable.ok()) return err(texts::release_unreadable(stable.error()));
    // The beta travels in its own half of the pair, so the stable release must not carry a second
    // copy.
    stable->beta.reset();
    if (auto problem = check_release(*stable)) return err(std::move(*problem));
    pair.stable = std::move(stable).value();
  }
  const auto beta = document.find("beta");
  if (beta != document.end() && beta->is_object()) {
    auto embedded = latest_from_value(*beta);
    if (!embedded.ok()) return err(texts::beta_unreadable(embedded.error()));
    // A beta that fails the check rejects the whole document, even when the stable release was
    // good.
    if (auto problem = check_release(*embedded)) return err(std::move(*problem));
    pair.beta = std::move(embedded).value();
  }
  if (!pair.stable && !pair.beta) return err(std::string(texts::kNoRelease));
  return pair;
}

// A stable entry with a prerelease version, or a beta that fails check_release, counts as absent.
// With betas on, stable 1.2.0 and beta 1.3.0 give the beta; with betas off they give the stable
// one.
Result<ChosenRelease> choose_release(const std::optional<Latest>& stable, const std::optional<Latest>& beta,
                                     bool beta_on) {
  std::optional<Latest> stable_candidate;
  if (stable && !is_prerelease(stable->version)) stable_candidate = *stable;
  std::optional<Latest> beta_candidate;
  if (beta && !check_release(*beta)) beta_candidate = *beta;
  if (stable_candidate) stable_candidate->beta.reset();
  if (beta_candidate) beta_candidate->beta.reset();

  if (beta_on) {
    if (stable_candidate && beta_candidate) {
      // The beta must be strictly newer; on a tie the stable release wins.
      if (compare_versions(beta_candidate->version, stable_candidate->version) > 0)
        return ChosenRelease{std::move(*beta_candidate), true};
      return ChosenRelease{std::move(*stable_candidate), false};
    }
    if (stable_candidate) return ChosenRelease{std::move(*stable_candidate), false};
    if (beta_candidate) return ChosenRelease{std::move(*beta_candidate), true};
    return err(std::string(texts::kNothingOut));
  }
  if (stable_candidate) return ChosenRelease{std::move(*stable_candidate), false};
  // A separate message tells that a release exists but is held back by the beta setting.
  if (beta_candidate) return err(std::string(texts::kOnlyBeta));
  return err(std::string(texts::kNothingOut));
}

}  // namespace km
