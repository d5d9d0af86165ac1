// Where a mod's companion files lie, which version is installed and which one a release asks for,
// which prebuilt build serves this platform, how a page address becomes a network address or gets
// another port, and how a mod id leads to the companion of its chosen release.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/records.h"
#include "core/result.h"

namespace km {

struct CatalogState;

// "{data}/companion": every companion file of the data folder.
std::filesystem::path companion_root(const std::filesystem::path& data_dir);
// The install folder "{data}/companion/{id}".
std::filesystem::path companion_path(const std::filesystem::path& data_dir, std::string_view mod_id);
// "{data}/companion/{id}.log", ".prev.log", ".pid", ".new" and ".old".
std::filesystem::path companion_log_path(const std::filesystem::path& data_dir, std::string_view mod_id);
std::filesystem::path companion_prev_log_path(const std::filesystem::path& data_dir, std::string_view mod_id);
std::filesystem::path companion_pid_path(const std::filesystem::path& data_dir, std::string_view mod_id);
// Removes a file such as a pid file; one that is gone already, or cannot go, is left as it is.
void remove_quietly(const std::filesystem::path& path);
std::filesystem::path companion_new_path(const std::filesystem::path& data_dir, std::string_view mod_id);
std::filesystem::path companion_old_path(const std::filesystem::path& data_dir, std::string_view mod_id);

// The trimmed text of the install folder's ".version"; none when it cannot be read as UTF-8 text.
std::optional<std::string> installed_companion_version(const std::filesystem::path& data_dir, std::string_view mod_id);

// The build for this platform ("linux-x86_64") when it is a usable one: an "https://" address, a
// 64-character checksum and a plain relative program path (no "..", no ":", not rooted).
std::optional<CompanionBuild> companion_build_for_platform(const std::map<std::string, CompanionBuild>& builds);

// The companion's version, with "+standalone" when a platform build applies.
std::string companion_version_label(const Companion& companion);

// Writes the whole text into the file in place (created with 0666 before the umask, or emptied).
Status write_text_file(const std::filesystem::path& path, std::string_view text);

// A resolved host and port.
struct NetworkAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  int port() const;
  // "127.0.0.1:8765", or "[::1]:8765".
  std::string text() const;
  bool is_loopback() const;
};

// The page's host and port (the text after the first "://", cut at the next "/"; port 80 when
// none is given), as a numeric address or through the system's name lookup; none otherwise.
std::optional<NetworkAddress> parse_page_address(std::string_view page);

// The page moved to another port: ":{old}" becomes ":{new}"; a page without an explicit port gets
// ":{new}" after its host, so the moved companion is never confused with a program on port 80. A
// page that gives no address comes back unchanged.
std::string page_with_port(std::string_view page, int port);

// A copy of the companion of the release chosen for the mod in the loaded catalog.
Result<Companion> find_mod_companion(CatalogState& catalog, std::string_view mod_id);

}  // namespace km
