// The mod catalog: the entry check, the release choice, loading the catalog into its state and the
// lookups every command that takes a mod id uses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/catalog_url.h"
#include "catalog/records.h"
#include "core/clock.h"
#include "core/json_read.h"
#include "core/plain_name.h"
#include "core/result.h"

namespace km {

struct AppState;
struct CatalogState;

// ---- entry check ----

// Moves `folder_patterns` into `folders` (entries already there are dropped, each added once).
ListedMod merge_folder_patterns(ListedMod mod);
// The (merged) mod, its id made a `ModId`, when it may be offered; else the message of the first
// check it fails. Every later step takes the id this check made.
Result<CatalogMod> checked_catalog_mod(ListedMod mod);

// ---- release reading and channel choice ----

struct ReleasePair {
  std::optional<Latest> stable;
  std::optional<Latest> beta;
};

struct ChosenRelease {
  Latest release;  // never carries a nested beta
  bool is_beta = false;
};

// None when the release can be downloaded and verified, else the reason.
std::optional<std::string> check_release(const Latest& release);
// The stable release (top-level fields) and the embedded beta ("beta") of a release document.
Result<ReleasePair> read_release_json(const json& document);
// The release to offer on the user's channel, or the reason text.
Result<ChosenRelease> choose_release(const std::optional<Latest>& stable, const std::optional<Latest>& beta,
                                     bool beta_on);

// ---- loading ----

// One catalog mod after its release step.
struct CheckedMod {
  // The chosen release, or why none was chosen. The release is never changed once chosen, so the
  // rows of the load and the loaded catalog share it.
  std::variant<std::shared_ptr<const Latest>, std::string> latest;
  std::optional<Channel> channel;  // set exactly when a release was chosen
  CatalogMod m;                    // merged
  std::optional<std::string> stable_v;
  std::optional<std::string> beta_v;

  const Latest* release() const {
    const auto* chosen = std::get_if<std::shared_ptr<const Latest>>(&latest);
    return chosen ? chosen->get() : nullptr;
  }
  std::shared_ptr<const Latest> shared_release() const {
    const auto* chosen = std::get_if<std::shared_ptr<const Latest>>(&latest);
    return chosen ? *chosen : nullptr;
  }
  const std::string* reason() const { return std::get_if<std::string>(&latest); }
};

// A copy of the first loaded entry whose mod has this id, or "{id} is not in the catalog".
Result<CatalogEntry> find_catalog_mod(CatalogState& catalog, std::string_view id);
// A copy of the whole loaded catalog, in order (the lock is held only while copying).
std::vector<CatalogEntry> clone_catalog_entries(CatalogState& catalog);

struct CatalogReply;
// Fetches the catalog and every mod's release documents, records the fetch, writes the offline cache,
// replaces the loaded catalog and answers the rows; answers from the cache when the catalog cannot be
// had ("Could not reach the mod catalog. {error}" without a usable cache).
Result<CatalogReply> load_catalog(AppState& state, CatalogState& catalog);
// The page command: no arguments, the reply as JSON.
Result<JsonText> load_catalog_command(AppState& state, CatalogState& catalog, const json& args);

// Whether an announcement may be shown: a non-blank title, an https icon and an https url (or none).
bool coming_soon_is_shown(const ComingSoon& announcement);

}  // namespace km
