// Path pieces read the way the game folder rules need them: the last component and the parent of a
// path, with "." components and trailing separators ignored, and ".." having no name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace km::game_paths {

// The last component's bytes; none for a root, an empty path or a ".." component.
std::optional<std::string> last_component(const std::filesystem::path& path);

// The last component as UTF-8 text; empty when there is none or it is not valid UTF-8.
std::string last_component_text(const std::filesystem::path& path);

// The path without its last component; none for a root or an empty path. A relative path of one
// component has the empty path as its parent.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// True for an existing folder, symbolic links followed; an empty path is none.
bool is_existing_folder(const std::filesystem::path& path);

// The folder `name` inside `folder` as the game finds it: Wine, like Windows, reads names without
// regard to ASCII case, so an install may hold `Interface/Addons` or `interface/addons`. The one
// subfolder (links followed) whose name equals `name` ignoring ASCII case; when several do, the one
// named exactly so, else the first in byte order; `folder` joined with `name` when none does.
std::filesystem::path folder_in_any_case(const std::filesystem::path& folder, std::string_view name);

// A folder name of a path that is not UTF-8 text (an old disk's "caf\xe9"): the page and the
// settings carry paths as text, in which such a name stands with U+FFFD in place of its bytes, and
// that text names no folder. So the game folder cannot be kept or used there until it is renamed.
struct UnreadableName {
  std::filesystem::path parent;  // the folder that holds it (its own names read)
  std::string readable;          // the name's bytes up to the first one that is not UTF-8
};

// The first component of `path` whose name is not UTF-8 text; none when every name reads.
std::optional<UnreadableName> first_unreadable_name(const std::filesystem::path& path);

// The folder on disk a path's display text stands for when a name in it is not UTF-8 text: each
// component that is not there as written is matched with the entries of its folder by their display
// text. None when the text names an existing path as written, when nothing matches, or when what
// matches is no folder.
std::optional<std::filesystem::path> folder_behind_display_text(std::string_view text);

}  // namespace km::game_paths
