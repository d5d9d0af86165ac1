/*
 * Answers the page's two game folder requests, one that reports state and one that changes the
 * stored folder. The report takes a single settings snapshot, searches the given places, inspects
 * what it finds and builds one ordered JSON object. The change runs the picked text through a
 * chain of checks (readable names, resolution to a flavor folder, flavor refusal) and writes the
 * settings only after they have passed. Both describe a folder through the same inspection and
 * JSON conversion, so the page gets one shape for candidates, the current folder and a newly set
 * one.
 */
#include "game/game_commands.h"

#include "core/app_state.h"
#include "core/settings.h"
#include "core/text.h"
#include "game/game_flavor.h"
#include "game/game_folder.h"
#include "game/game_paths.h"
#include "game/game_texts.h"

namespace km {
namespace {

// No label means the folder is not refused. Unknown shares that result with Forever, so a folder
// whose flavor cannot be told is accepted without `force`.
std::optional<std::string_view> refusal_label(GameFlavor flavor) {
  switch (flavor) {
    case GameFlavor::Retail: return game_texts::kRetailLabel;
    case GameFlavor::ClassicEra: return game_texts::kClassicEraLabel;
    case GameFlavor::Classic: return game_texts::kClassicLabel;
    case GameFlavor::Forever:
    case GameFlavor::Unknown: break;
  }
  return std::nullopt;
}

}  // namespace

ordered_json game_info_reply(AppState& state, const GameSearchPlaces& places, std::string_view catalog_url) {
  const Settings settings = settings_snapshot(state);
  const bool found = settings.game_dir && game_paths::is_existing_folder(*settings.game_dir);

  // One search feeds both the candidate list and the picker's start folder, so the two cannot
  // disagree within a reply.
  const std::vector<std::filesystem::path> found_dirs = find_game_dir(places);
  ordered_json candidates = ordered_json::array();
  for (const auto& dir : found_dirs) candidates.push_back(game_candidate_to_json(inspect_game_folder(dir)));
  const std::filesystem::path picker_dir = folder_picker_start(places, found_dirs);

  ordered_json reply = ordered_json::object();
  reply["game_dir"] = value_or_null(settings.game_dir);
  reply["addons_dir"] =
      settings.game_dir ? ordered_json(path_display(addons_path(*settings.game_dir))) : ordered_json(nullptr);
  reply["found"] = found;
  reply["candidates"] = std::move(candidates);
  // `found` is true only when the snapshot has a folder, which is what makes this dereference
  // valid.
  reply["current"] = found ? game_candidate_to_json(inspect_game_folder(*settings.game_dir)) : ordered_json(nullptr);
  reply["catalog_url"] = std::string(catalog_url);
  reply["app_version"] = state.app_version;
  reply["beta"] = settings.beta;
  reply["auto_send_bugs"] = settings.auto_send_bugs;
  reply["notify_updates"] = settings.notify_updates;
  reply["picker_dir"] = picker_dir.empty() ? ordered_json(nullptr) : ordered_json(path_display(picker_dir));
  // A stored folder that is not found may be one whose name is not UTF-8 text, which has not moved.
  std::optional<std::string> unusable;
  if (settings.game_dir && !found) unusable = unusable_game_dir_text(*settings.game_dir);
  reply["game_dir_unusable"] = value_or_null(unusable);
  reply["first_start"] = state.first_start;
  // The page shows paths below it with "~".
  reply["home_dir"] = places.home.empty() ? ordered_json(nullptr) : ordered_json(path_display(places.home));
  return reply;
}

Result<ordered_json> game_info_command(AppState& state, std::string_view catalog_url) {
  return game_info_reply(state, default_game_search_places(), catalog_url);
}

Result<ordered_json> set_game_dir_command(AppState& state, const json& args) {
  const std::string picked = args.at("path").get<std::string>();
  // `force` is optional: when it is absent or not a boolean it counts as false, so a text "true"
  // does not force anything.
  const auto force_it = args.find("force");
  const bool force = force_it != args.end() && force_it->is_boolean() && force_it->get<bool>();

  // A folder whose path holds a name that is not UTF-8 text comes as text that names nothing.
  if (auto unusable = unusable_game_dir_text(picked)) return err(std::move(*unusable));
  const std::optional<std::filesystem::path> folder = resolve_picked_folder(picked);
  if (!folder) return err(game_texts::not_a_game_folder(picked));
  GameCandidate candidate = inspect_game_folder(*folder);

  // The label exists only for Retail, ClassicEra and Classic, so `force` matters for those three
  // alone. An interface of 11502, for example, gives ClassicEra and is refused here unless forced.
  if (auto label = refusal_label(candidate.game); label && !force) {
    const std::string version = candidate.version ? game_texts::version_part(*candidate.version) : std::string();
    return err(game_texts::other_flavor_refused(*label, version));
  }

  // The stored text is the candidate's path: the display text of the resolved folder.
  KM_TRY(update_settings(state, [&](Settings& s) { s.game_dir = candidate.path; }));
  return game_candidate_to_json(candidate);
}

}  // namespace km
