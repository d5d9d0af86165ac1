/*
 * Connects the stored or picked game folder with the folders the rest of the program works in.
 * Add-on work asks for its paths here and gets either both of them or a sentence for the user. A
 * picked folder is mapped to a flavor folder by its name first and by its contents after that. The
 * automatic choice searches the given places and settles only on a single usable match.
 */
#include "game/game_folder.h"

#include "core/app_state.h"
#include "core/settings.h"
#include "core/text.h"
#include "game/game_flavor.h"
#include "game/game_paths.h"
#include "game/game_texts.h"

namespace km {

// The inner call settles the first level before the second is looked up inside it. When
// "Interface" does not exist, the scan for "AddOns" finds nothing either and both names come out
// as written here.
std::filesystem::path addons_path(const std::filesystem::path& game_dir) {
  return game_paths::folder_in_any_case(game_paths::folder_in_any_case(game_dir, "Interface"), "AddOns");
}

Result<AddonPaths> require_game_dir(AppState& state) {
  const Settings settings = settings_snapshot(state);
  if (!settings.game_dir) return err(std::string(game_texts::kPickGameFolderFirst));
  const std::filesystem::path game_dir(*settings.game_dir);
  if (!game_paths::is_existing_folder(game_dir)) {
    // Kept by an earlier build: a folder whose name is not UTF-8 text has not moved.
    if (auto problem = unusable_game_dir_text(*settings.game_dir)) return err(std::move(*problem));
    return err(game_texts::game_folder_gone(*settings.game_dir));
  }
  return AddonPaths{addons_path(game_dir), state.data_dir};
}

std::optional<std::string> unusable_game_dir_text(std::string_view text) {
  const std::optional<std::filesystem::path> real = game_paths::folder_behind_display_text(text);
  if (!real) return std::nullopt;
  return inspect_game_folder(*real).unusable;
}

// The rules go from the most specific name to the widest folder: "/g/_classic_/Interface/AddOns"
// and "/g/_classic_/Interface" both give "/g/_classic_". Only a folder that none of the first
// three rules claims is searched for flavor folders.
std::optional<std::filesystem::path> resolve_picked_folder(const std::filesystem::path& picked) {
  const std::string name = game_paths::last_component_text(picked);
  if (equals_ignoring_ascii_case(name, "AddOns")) {
    // The AddOns folder stands for the flavor folder two levels up; without both levels the
    // later rules decide.
    if (auto parent = game_paths::parent_of(picked)) {
      if (auto grandparent = game_paths::parent_of(*parent)) return grandparent;
    }
  }
  if (equals_ignoring_ascii_case(name, "Interface")) return game_paths::parent_of(picked);
  if (is_flavor_dir(picked)) return picked;

  const std::vector<std::filesystem::path> flavors = flavor_dirs(picked);
  // With several flavors under one install folder the first Forever one wins; failing that, the
  // first in the order `flavor_dirs` gives, which the caller may then refuse by flavor.
  for (const auto& dir : flavors) {
    if (inspect_game_folder(dir).game == GameFlavor::Forever) return dir;
  }
  if (flavors.empty()) return std::nullopt;
  return flavors.front();
}

std::optional<std::string> find_single_forever_folder(const GameSearchPlaces& places) {
  std::optional<std::string> only;
  int count = 0;
  for (const auto& dir : find_game_dir(places)) {
    GameCandidate candidate = inspect_game_folder(dir);
    // A folder the app cannot use is shown with the reason, never adopted.
    if (candidate.game != GameFlavor::Forever || candidate.unusable) continue;
    // A second match ends the search with none, since picking either would be a guess; the first
    // match held in `only` is dropped.
    if (++count > 1) return std::nullopt;
    only = std::move(candidate.path);
  }
  return only;
}

std::optional<std::string> find_single_forever_folder() {
  return find_single_forever_folder(default_game_search_places());
}

}  // namespace km
