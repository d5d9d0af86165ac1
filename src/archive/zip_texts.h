// Every text the zip extraction answers, in one place.
#pragma once

#include <string>
#include <string_view>

namespace km::zip_texts {

// The views are copied into a new string, so they need to live only for the call; the explicit
// std::string is there because a literal and a string_view have no common operator+.
inline std::string not_a_zip(std::string_view reader_error) { return "not a zip file: " + std::string(reader_error); }
// The index is printed as given, with no 1 added: index 0 and "bad data" give "zip entry 0: bad
// data".
inline std::string zip_entry_error(size_t index, std::string_view reader_error) {
  return "zip entry " + std::to_string(index) + ": " + std::string(reader_error);
}
// What the zip reader says of an entry it cannot open for want of a password or of a decompressor.
inline constexpr std::string_view kZipEntryEncrypted = "unsupported Zip archive: Password required to decrypt file";
inline constexpr std::string_view kZipEntryMethodUnsupported =
    "unsupported Zip archive: Compression method not supported";
inline std::string points_outside(std::string_view name) {
  return "zip entry " + std::string(name) + " points outside its folder";
}
inline std::string symbolic_link(std::string_view name) {
  return "zip entry " + std::string(name) + " is a symbolic link";
}
inline std::string has_no_folder(std::string_view name) { return "zip entry " + std::string(name) + " has no folder"; }
// `entries` goes between the parentheses as it comes, so the caller joins several folder names
// beforehand; an empty one leaves "()".
inline std::string not_this_mods_folder(std::string_view top, std::string_view entries) {
  return "the zip carries " + std::string(top) + ", which is not one of this mod's folders (" + std::string(entries) +
         ")";
}
inline std::string loose_file(std::string_view name) {
  return "zip entry " + std::string(name) + " is a loose file, not inside an addon folder";
}
// The figure is plain text, not computed from a limit, so a changed limit needs this line changed
// too.
inline constexpr std::string_view kTooLarge = "the zip unpacks to more than 512 MB";
inline constexpr std::string_view kZipEmpty = "the zip is empty";
// create_target passes the displayed target path and the system's error text here when open fails.
inline std::string file_error(std::string_view path, std::string_view os_error) {
  return std::string(path) + ": " + std::string(os_error);
}

}  // namespace km::zip_texts
