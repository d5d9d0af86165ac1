// Which flavor of the game a flavor folder holds, read from the launcher's two small files
// (`.flavor.info` in the folder, `.build.info` in the install folder above it), with a fallback to
// the folder's name and the product tag when those files do not tell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_read.h"

namespace km {

enum class GameFlavor { Forever, Retail, ClassicEra, Classic, Unknown };

// "forever", "retail", "classic_era", "classic", "unknown".
std::string_view game_flavor_json_text(GameFlavor flavor);
// "Forever", "Retail", "ClassicEra", "Classic", "Unknown".
std::string_view game_flavor_display_name(GameFlavor flavor);

// One flavor folder as inspected. `interface` is present exactly when `confirmed` is true.
struct GameCandidate {
  std::string path;  // display text of the folder as passed in
  GameFlavor game = GameFlavor::Unknown;
  bool confirmed = false;  // decided from the interface number of .build.info
  std::optional<std::string> product;
  std::optional<std::string> version;
  std::optional<uint32_t> interface;
  // Why the app cannot use the folder (a name in its path is not UTF-8 text); none when it can.
  std::optional<std::string> unusable;

  bool operator==(const GameCandidate&) const = default;
};

// Reads the two launcher files and decides the flavor. Never fails: missing or unreadable files
// only leave fields empty. The folder need not exist.
GameCandidate inspect_game_folder(const std::filesystem::path& folder);

// The interface number of a version text ("1.15.2.12345" gives 11502), computed with unsigned
// 32-bit wrap-around; none when major or minor does not read as a number.
std::optional<uint32_t> interface_number_from_version(std::string_view version);

// The flavor an interface number stands for.
GameFlavor flavor_from_interface(uint32_t interface_number);

// The candidate's JSON object, keys in the order path, game, confirmed, product, version,
// interface; absent values written as null; then, only for a folder the app cannot use, unusable
// with the reason. `dump()` of it is the compact form.
ordered_json game_candidate_to_json(const GameCandidate& candidate);

}  // namespace km
