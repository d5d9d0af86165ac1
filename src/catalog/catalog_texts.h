// Every text the catalog shows: entry-check messages, release reasons, load failures.
#pragma once

#include <string>
#include <string_view>

namespace km::catalog_texts {

inline std::string s(std::string_view v) { return std::string(v); }

// Entry check of a catalog mod (the first failing check is the mod's only message).
inline std::string id_not_plain(std::string_view id) { return "mod id " + s(id) + " is not a plain name"; }
inline std::string no_folders(std::string_view id) { return s(id) + " lists no addon folders"; }
inline std::string bad_folder(std::string_view id, std::string_view folder) {
  return s(id) + ": folder " + s(folder) + " is not a plain name or prefix pattern";
}
inline std::string bad_toc(std::string_view id, std::string_view toc) {
  return s(id) + ": toc folder " + s(toc) + " is not one of its folders";
}
inline std::string bad_keep(std::string_view id, std::string_view path) {
  return s(id) + ": keep path " + s(path) + " is outside its folders";
}

// Release documents and the channel choice.
inline constexpr std::string_view kBadSha256 = "latest.json has no valid sha256";
inline constexpr std::string_view kUrlNotHttp = "latest.json url is not http(s)";
// A zip named over plain http could be swapped together with its checksum: only https (or a
// loopback host) is accepted.
inline constexpr std::string_view kUrlNotHttps = "latest.json url is not https";
inline constexpr std::string_view kNoRelease = "latest.json names no release";
inline std::string release_unreadable(std::string_view error) { return "latest.json: " + s(error); }
inline std::string beta_unreadable(std::string_view error) { return "latest.json beta: " + s(error); }
inline constexpr std::string_view kNothingOut = "No release is out yet.";
inline constexpr std::string_view kOnlyBeta = "Only a beta build is out so far. Turn on Beta to get it.";

// A release document address that is neither https nor on a loopback host is never fetched.
inline std::string address_not_https(std::string_view url) { return s(url) + ": not an https address"; }

// Lookups and loading.
inline std::string not_in_catalog(std::string_view id) { return s(id) + " is not in the catalog"; }
inline std::string unreachable(std::string_view error) { return "Could not reach the mod catalog. " + s(error); }
// The catalog arrived but is not a readable document (not UTF-8, not JSON, not a catalog).
inline constexpr std::string_view kUnreadablePrefix = "Could not read the mod catalog. ";
inline std::string unreadable(std::string_view error) { return s(kUnreadablePrefix) + s(error); }
inline constexpr std::string_view kCachedNoRelease = "no release";

}  // namespace km::catalog_texts
