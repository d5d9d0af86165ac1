// The names the catalog, the add-on folders and the backups use as one path element.
#pragma once

#include <string_view>

namespace km {

// A non-empty name made only of ASCII letters, digits, "-" and "_".
bool is_plain_name(std::string_view name);

}  // namespace km
