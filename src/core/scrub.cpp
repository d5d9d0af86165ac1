/*
 * Works on a copy of the text with values read from the environment at each call. Whole home paths
 * go first, then the user name where it follows a known folder prefix. A value that is unset, not
 * valid UTF-8 or too short skips its own step.
 */
#include "core/scrub.h"

#include <cstdlib>
#include <optional>

#include "core/platform.h"
#include "core/text.h"

namespace km {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Replaces every occurrence of `pattern`, left to right, without rescanning what was inserted.
void replace_all(std::string& text, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return;
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(pattern, start);
    if (at == std::string::npos) break;
    out.append(text, start, at - start);
    out += replacement;
    start = at + pattern.size();
  }
  // A match always moves start past the non-empty pattern, so 0 means none was found and the text
  // stays as it is.
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string scrub_user_name(std::string_view input) {
  std::string text(input);
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const auto value = env_text(var);
    if (!value || value->size() < 4) continue;
    replace_all(text, *value, "~");
    std::string slashed = *value;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    replace_all(text, slashed, "~");
  }
  std::optional<std::string> user = env_text("USERNAME");
  if (!user) user = env_text("USER");
  if (!user || user->size() < 3) return text;
  // The prefix is put back around the mark: with the user name "ann", "/media/ann/disk" becomes
  // "/media/~/disk".
  for (std::string_view folder : platform::kUserFolderPrefixes)
    replace_all(text, std::string(folder) + *user, std::string(folder) + "~");
  return text;
}

}  // namespace km
