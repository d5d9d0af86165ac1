/*
 * Derives the on-disk names of a companion's files, picks the build that suits the platform and
 * turns page addresses into socket addresses. The path functions only join names and touch no
 * disk, so installer, launcher and pid check agree on one layout. Build choice feeds the version
 * label, which is what a stored ".version" is compared with. Page handling first cuts out the
 * address part, then tries it as plain numbers and asks the name lookup only when that fails.
 * Nothing here keeps state between calls.
 */
#include "companion/companion_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "catalog/catalog.h"
#include "companion/companion_texts.h"
#include "core/app_state.h"
#include "core/files.h"
#include "core/platform.h"
#include "core/text.h"

namespace km {

namespace fs = std::filesystem;

fs::path companion_root(const fs::path& data_dir) { return data_dir / "companion"; }

fs::path companion_path(const fs::path& data_dir, std::string_view mod_id) {
  return companion_root(data_dir) / std::string(mod_id);
}

namespace {
// The suffix is joined to the id as text before the path is built, so an id with a dot stays
// whole: "a.b" with ".log" gives "a.b.log". The results are siblings of the install folder, so
// swapping that folder leaves the log and pid file alone.
fs::path beside(const fs::path& data_dir, std::string_view mod_id, std::string_view suffix) {
  return companion_root(data_dir) / (std::string(mod_id) + std::string(suffix));
}
}  // namespace

fs::path companion_log_path(const fs::path& data_dir, std::string_view mod_id) {
  return beside(data_dir, mod_id, ".log");
}
fs::path companion_prev_log_path(const fs::path& data_dir, std::string_view mod_id) {
  return beside(data_dir, mod_id, ".prev.log");
}
fs::path companion_pid_path(const fs::path& data_dir, std::string_view mod_id) {
  return beside(data_dir, mod_id, ".pid");
}
fs::path companion_new_path(const fs::path& data_dir, std::string_view mod_id) {
  return beside(data_dir, mod_id, ".new");
}
fs::path companion_old_path(const fs::path& data_dir, std::string_view mod_id) {
  return beside(data_dir, mod_id, ".old");
}

std::optional<std::string> installed_companion_version(const fs::path& data_dir, std::string_view mod_id) {
  // The launcher treats a missing answer as "not downloaded". An empty file still gives a value,
  // the empty string.
  auto bytes = read_file_bytes(companion_path(data_dir, mod_id) / ".version");
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(trim_unicode(*bytes));
}

std::optional<CompanionBuild> companion_build_for_platform(const std::map<std::string, CompanionBuild>& builds) {
  // Keys are tried in the platform's order and the first usable build wins. An unusable entry does
  // not end the search; the next key gets its turn.
  for (std::string_view key : platform::kCompanionBuildKeys) {
    auto found = builds.find(std::string(key));
    if (found == builds.end()) continue;
    const CompanionBuild& build = found->second;
    const std::string& exe = build.exe;
    // The program path is later joined to the install folder, and joining a rooted path would
    // replace that folder altogether. The ".." test is a plain text search, so a name such as
    // "a..b" is refused too. Of the checksum only the length is tested here.
    const bool usable = build.url.starts_with("https://") && build.sha256.size() == 64 && !exe.empty() &&
                        exe.find("..") == std::string::npos && exe.find(':') == std::string::npos &&
                        exe.front() != '/' && exe.front() != '\\';
    if (usable) return build;
  }
  return std::nullopt;
}

std::string companion_version_label(const Companion& companion) {
  std::string label = companion.version;
  // With the suffix, a move between the Python form and a platform build counts as a different
  // version even when the number is the same: "1.2.0" becomes "1.2.0+standalone".
  if (companion_build_for_platform(companion.builds)) label += "+standalone";
  return label;
}

Status write_text_file(const fs::path& path, std::string_view text) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // errno must be read before another system call can overwrite it.
  if (fd < 0) return err(last_os_error_text());
  if (Status written = write_all(fd, text); !written.ok()) {
    ::close(fd);
    return written;
  }
  // A close can report a write error that came late, so it counts as failure. EINTR does not,
  // because Linux has released the descriptor by then and a second close could hit someone else's.
  if (::close(fd) != 0 && errno != EINTR) return err(last_os_error_text());
  return ok_status();
}

int NetworkAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return 0;
}

std::string NetworkAddress::text() const {
  // The IPv6 length is the longer of the two, so one buffer fits both families.
  char host[INET6_ADDRSTRLEN] = {0};
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port());
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port());
}

bool NetworkAddress::is_loopback() const {
  if (family() == AF_INET) {
    const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in&>(storage).sin_addr.s_addr);
    return (address >> 24) == 127;
  }
  if (family() == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr);
  return false;
}

namespace {

// A decimal port: an optional "+", then digits, at most 65535.
std::optional<int> read_port(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Testing after each digit keeps the number from overflowing on long input: at most 65535
    // enters the next step, which gives 655359 at worst.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// "1.2.3.4:port" or "[v6]:port" as numbers only.
std::optional<NetworkAddress> numeric_address(std::string_view text) {
  NetworkAddress address;
  if (text.starts_with("[")) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    auto port = read_port(text.substr(close + 2));
    // An empty port has already failed in read_port, so the index is in range when the sign is
    // tested. A signed port is not plain numeric form and is left to the caller's lookup path.
    if (!port || text[close + 2] == '+') return std::nullopt;
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(*port));
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  auto port = read_port(port_text);
  if (!port || port_text.starts_with("+")) return std::nullopt;
  auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
  // inet_pton accepts no host names, so "localhost:8765" ends here with none and the caller goes
  // on to the name lookup.
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(*port));
  address.length = sizeof(sockaddr_in);
  return address;
}

// The address part of a page: the text after the first "://" up to the next "://" or "/".
std::optional<std::string_view> address_part(std::string_view page) {
  const size_t scheme_end = page.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = page.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find("://"));
  return rest.substr(0, rest.find('/'));
}

}  // namespace

std::optional<NetworkAddress> parse_page_address(std::string_view page) {
  auto part = address_part(page);
  if (!part) return std::nullopt;
  std::string address(*part);
  if (address.find(':') == std::string::npos) address += ":80";
  // Numbers are tried first because they need no lookup, which can block on the network.
  if (auto numeric = numeric_address(address)) return numeric;
  const size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  auto port = read_port(std::string_view(address).substr(colon + 1));
  if (!port) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is passed, so the answers carry no port; it is filled in below according to the
  // family.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  NetworkAddress resolved;
  // Only the first answer is used. It is copied out before the list is freed, and sockaddr_storage
  // is large enough for either family.
  std::memcpy(&resolved.storage, found->ai_addr, found->ai_addrlen);
  resolved.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  if (resolved.family() == AF_INET) {
    reinterpret_cast<sockaddr_in&>(resolved.storage).sin_port = htons(static_cast<uint16_t>(*port));
  } else if (resolved.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(resolved.storage).sin6_port = htons(static_cast<uint16_t>(*port));
  } else {
    return std::nullopt;
  }
  return resolved;
}

std::string page_with_port(std::string_view page, int port) {
  const auto address = parse_page_address(page);
  const auto part = address_part(page);
  if (!address || !part) return std::string(page);
  if (part->find(':') == std::string_view::npos) {
    const size_t end = static_cast<size_t>(part->data() - page.data()) + part->size();
    return std::string(page.substr(0, end)) + ":" + std::to_string(port) + std::string(page.substr(end));
  }
  const std::string old_port = ":" + std::to_string(address->port());
  const size_t at = page.find(old_port);
  if (at == std::string_view::npos) return std::string(page);
  std::string moved(page);
  moved.replace(at, old_port.size(), ":" + std::to_string(port));
  return moved;
}

Result<Companion> find_mod_companion(CatalogState& catalog, std::string_view mod_id) {
  KM_ASSIGN(CatalogEntry entry, find_catalog_mod(catalog, mod_id));
  const Companion* companion = entry.latest_companion();
  if (!companion) return err(companion_texts::no_companion(mod_id));
  // Returned by value, so the caller's companion does not depend on the local entry.
  return *companion;
}

void remove_quietly(const std::filesystem::path& path) {
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace km
