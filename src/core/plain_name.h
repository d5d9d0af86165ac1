// The names the catalog, the add-on folders and the backups use as one path element, and the
// folder patterns ("Prefix*") of a mod's folder list.
#pragma once

#include <string_view>

namespace km {

// A non-empty name made only of ASCII letters, digits, "-" and "_".
bool is_plain_name(std::string_view name);

// A folder entry ending in "*" whose prefix is a plain name of at least four characters: a folder
// pattern. The catalog offers no mod with an entry that is neither a plain name nor a pattern.
bool is_folder_pattern(std::string_view entry);

// A plain name equal to the entry; for a pattern entry, a plain name strictly longer than the prefix
// that begins with it (letter case counts).
bool matches_folder_pattern(std::string_view entry, std::string_view name);

}  // namespace km
