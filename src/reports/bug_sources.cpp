/*
 * Works out where a mod's reports lie and which of them were already sent. A source comes from the
 * catalog entry or is derived from the mod's names; its names are checked before the account
 * folders are searched for the file. The sent ids are joined from the app's own list and, where
 * the source names one, a ledger outside the data folder. Both id readers answer an empty set when
 * their file is missing or unreadable, so such a file filters out no report.
 */
#include "reports/bug_sources.h"

#include <algorithm>
#include <cstdlib>

#include "core/files.h"
#include "core/json_read.h"

namespace km {
namespace fs = std::filesystem;

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and the bytes of non-ASCII
// letters fail.
bool is_file_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// A SavedVariables file's name, or the name of the variable read in it: letters, digits, dots, dashes
// and underscores, never "..". A mod id's check (core/plain_name.h) allows no dot.
bool is_plain_file_name(std::string_view name) {
  // The empty name needs its own test, since all_of is true for no bytes. Single dots pass, as in
  // Name.lua, but a slash or backslash does not.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_file_name_byte) &&
         name.find("..") == std::string_view::npos;
}

// A relative path of components that are neither empty, "." nor "..", with no NUL byte (which
// would cut the path short when it is opened).
bool is_plain_relative_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty component covers the empty path, a leading slash, a double slash and a trailing
    // one: "a/" gives "a" and then "".
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

// An explicit source is returned as it stands, so callers still have to run bug_source_is_safe on
// it. Otherwise the base name is the toc, or else the first folder: the base Foo gives the file
// Foo.lua and the variable FooBugs.
std::optional<BugSource> bug_source_for(const CatalogMod& mod) {
  if (mod.bugs) return *mod.bugs;
  std::string base;
  if (mod.toc) {
    base = *mod.toc;
  } else if (!mod.folders.empty()) {
    base = mod.folders.front();
  } else {
    return std::nullopt;
  }
  BugSource source{base + ".lua", base + "Bugs", std::nullopt};
  if (mod.id == kQuorralModId) source.ledger = std::string(kQuorralLedger);
  return source;
}

// The ledger is not looked at here; ledger_path applies its own rules to it.
bool bug_source_is_safe(const BugSource& source) {
  return is_plain_file_name(source.file) && is_plain_file_name(source.var) && source.file.ends_with(".lua");
}

std::vector<fs::path> saved_variables_files(const fs::path& flavor_dir, std::string_view file_name) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing Account folder sets the error code and gives an empty list. An error while stepping
  // on ends the search with the files found so far.
  for (fs::directory_iterator it(flavor_dir / "WTF" / "Account", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path candidate = it->path() / "SavedVariables" / fs::path(std::string(file_name));
    // A separate error code, so that a candidate that cannot be examined is skipped without ending
    // the loop.
    std::error_code file_ec;
    if (fs::is_regular_file(candidate, file_ec)) files.push_back(std::move(candidate));
  }
  // Directory order is unspecified. Sorting fixes which file is read first, and with it which
  // report is kept when two files hold the same id.
  std::sort(files.begin(), files.end());
  return files;
}

std::set<std::string> read_sent_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return {};
  jr::TextSource src(*bytes);
  // Peeking leaves the token in place, so the record reader still starts at the opening brace.
  auto first = src.peek();
  // Only the object form is a SentFile; the record reader alone would also take a list.
  if (!first.ok() || first->kind != jr::Tok::BeginObject) return {};
  std::vector<std::string> ids;
  const Status read = jr::read_record(src, "SentFile",
                                      {
                                          {"ids", jr::Presence::Required, jr::into(ids, jr::read_string_list)},
                                      });
  // finish also turns down text after the object; then no id from the file counts.
  if (!read.ok() || !src.finish().ok()) return {};
  return {ids.begin(), ids.end()};
}

std::optional<fs::path> ledger_path(std::string_view ledger) {
  struct Prefix {
    std::string_view text;
    const char* variable;
  };
  for (const Prefix prefix : {Prefix{"~/", "HOME"}, Prefix{"%APPDATA%/", "APPDATA"}}) {
    if (ledger.substr(0, prefix.text.size()) != prefix.text) continue;
    const std::string_view rest = ledger.substr(prefix.text.size());
    const char* base = std::getenv(prefix.variable);
    // With HOME as /home/u, "~/a/b.json" gives /home/u/a/b.json. An unset variable, an improper
    // rest or another ending gives no path, and so does a ledger with neither prefix.
    if (base == nullptr || !is_plain_relative_path(rest) || !rest.ends_with(".json")) return std::nullopt;
    return fs::path(base) / fs::path(std::string(rest));
  }
  return std::nullopt;
}

std::set<std::string> ledger_sent_ids(std::string_view ledger) {
  const std::optional<fs::path> path = ledger_path(ledger);
  if (!path) return {};
  auto bytes = read_file_bytes(*path);
  if (!bytes.ok()) return {};
  json document;
  const Status read = jr::read_document(*bytes, [&](jr::Source& src) -> Status {
    KM_ASSIGN(document, jr::read_any(src));
    return ok_status();
  });
  if (!read.ok() || !document.is_object()) return {};
  const auto sent = document.find("sent");
  if (sent == document.end() || !sent->is_array()) return {};
  std::set<std::string> ids;
  for (const json& element : *sent) {
    // Elements that are not strings are passed over, and the other ids still count.
    if (element.is_string()) ids.insert(element.get<std::string>());
  }
  return ids;
}

std::set<std::string> sent_report_ids(const fs::path& data_dir, const BugSource& source) {
  std::set<std::string> ids = read_sent_file(data_dir / std::string(kSentFileName));
  // merge moves over only the ids not yet present, so an id in both lists is no problem.
  if (source.ledger) ids.merge(ledger_sent_ids(*source.ledger));
  return ids;
}

}  // namespace km
