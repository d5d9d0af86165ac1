// Takes the user's home folder and user name out of texts that are stored or shown for reporting.
#pragma once

#include <string>
#include <string_view>

namespace km {

// HOME and USERPROFILE (at least 4 bytes, also with backslashes as slashes) become "~"; then the
// user name (USERNAME, else USER; at least 3 bytes) after "\Users\" and "/Users/" (and, on Linux,
// after "/home/", "/media/" and "/run/media/") becomes "~".
std::string scrub_user_name(std::string_view text);

}  // namespace km
