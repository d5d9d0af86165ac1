#include "updates/app_update_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "updates/updates_texts.h"

namespace km {
namespace {

using namespace updates_texts;
namespace fs = std::filesystem;

using ReaderPtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using WriterPtr = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

std::string archive_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// The parts of a relative name between its slashes, leaving out empty and "." parts.
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The entry's name split into its parts; none when it is absolute or holds "..".
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts = name_parts(name);
  if (parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end()) return std::nullopt;
  return parts;
}

// The links unpacked so far: each link's path under the target (its parts joined by "/") with its
// target and its entry name.
struct StagedLink {
  std::string target;
  std::string name;
};
using StagedLinks = std::map<std::string, StagedLink>;

// Puts the parts of a link's target in front of `rest`; false for an empty or absolute target.
bool push_target(std::deque<std::string>& rest, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const std::vector<std::string> parts = name_parts(target);
  rest.insert(rest.begin(), parts.begin(), parts.end());
  return true;
}

// More links than this in one resolution is a loop (the kernel's own limit).
constexpr int kMaxLinkExpansions = 40;

// True when a link at `entry_parts` pointing to `target` stays under the unpacked top folder.
// Resolved as the system will resolve it: from the link's own folder, through every staged link
// met on the way; a name that is not a staged link is taken as a folder that stays where it is.
bool link_stays_inside(const std::vector<std::string>& entry_parts, std::string_view target, const StagedLinks& links) {
  // The top folder is the first part, and the resolution may not climb out of it.
  std::vector<std::string> at(entry_parts.begin(), entry_parts.end() - 1);
  std::deque<std::string> rest;
  if (!push_target(rest, target)) return false;
  int expansions = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      if (at.size() <= 1) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    const auto link = links.find(join(at, "/"));
    if (link == links.end()) continue;
    if (++expansions > kMaxLinkExpansions) return false;
    at.pop_back();
    if (!push_target(rest, link->second.target)) return false;
  }
  return true;
}

// The entry name of the first link that, resolved through all the staged links, leads out of the
// top folder; none when every one stays inside.
// (No structured binding: clang-tidy 16's check of optional accesses crashes on one.)
std::optional<std::string> link_leading_outside(const StagedLinks& links) {
  for (const auto& staged : links) {
    const auto parts = safe_parts(staged.first);
    if (!parts || !link_stays_inside(*parts, staged.second.target, links)) return staged.second.name;
  }
  return std::nullopt;
}

// One unpacking under way: the archive's reader, the writer to disk and what the entries so far
// have shown (the one top folder, the bytes written, the links).
struct Unpacking {
  struct archive* reader;
  struct archive* writer;
  const fs::path& target;
  uint64_t max_unpacked_bytes;
  int* write_error;
  std::optional<std::string> top;
  uint64_t written = 0;
  StagedLinks links;

  // A write that failed tells its cause (a full disk, say) through the writer's error number.
  Error write_failed(const std::string& name) const {
    if (write_error != nullptr) *write_error = archive_errno(writer);
    return err(archive_write_failed(name, archive_error(writer)));
  }
};

// Copies the data of the entry just read to the writer, counting it against the limit.
Status copy_entry_data(Unpacking& unpacking, const std::string& name) {
  const void* block = nullptr;
  size_t block_size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int read = archive_read_data_block(unpacking.reader, &block, &block_size, &offset);
    if (read == ARCHIVE_EOF) return ok_status();
    if (read != ARCHIVE_OK) return err(archive_unreadable(archive_error(unpacking.reader)));
    unpacking.written += block_size;
    if (unpacking.written > unpacking.max_unpacked_bytes) return err(archive_too_large(unpacking.max_unpacked_bytes));
    if (archive_write_data_block(unpacking.writer, block, block_size, offset) != ARCHIVE_OK)
      return unpacking.write_failed(name);
  }
}

// Checks one entry (its name, its type, its size and, for a link, where it leads) and writes it at
// its path under the target. Out of unpack_update_archive's loop, where clang-tidy's check of
// optional accesses would not finish (see .clang-tidy).
Status unpack_entry(Unpacking& unpacking, struct archive_entry* entry) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string name = raw_name != nullptr ? raw_name : "";
  const auto parts = safe_parts(name);
  if (!parts) return err(archive_unsafe_entry(name));
  const mode_t type = archive_entry_filetype(entry);
  const bool is_link = type == AE_IFLNK;
  if ((type != AE_IFREG && type != AE_IFDIR && !is_link) || archive_entry_hardlink(entry) != nullptr)
    return err(archive_unsafe_entry(name));
  if (is_link) {
    const char* link = archive_entry_symlink(entry);
    if (link == nullptr) return err(archive_unsafe_entry(name));
    // Staged before it is resolved, so that a link that leads through itself is a loop.
    unpacking.links[join(*parts, "/")] = StagedLink{link, name};
    if (!link_stays_inside(*parts, link, unpacking.links)) return err(archive_unsafe_entry(name));
  }
  // Everything under one top folder, which is a folder.
  if (!unpacking.top) {
    unpacking.top = (*parts)[0];
  } else if (*unpacking.top != (*parts)[0]) {
    return err(std::string(kArchiveNotOneFolder));
  }
  if (parts->size() == 1 && type != AE_IFDIR) return err(std::string(kArchiveNotOneFolder));

  if (type == AE_IFREG) {
    const la_int64_t size = archive_entry_size(entry);
    if (size < 0 || unpacking.written + static_cast<uint64_t>(size) > unpacking.max_unpacked_bytes)
      return err(archive_too_large(unpacking.max_unpacked_bytes));
  }
  // The names were checked above; the entry is written at its full path under the target.
  fs::path out = unpacking.target;
  for (const std::string& part : *parts) out /= part;
  archive_entry_set_pathname(entry, out.c_str());
  archive_entry_set_uid(entry, ::getuid());
  archive_entry_set_gid(entry, ::getgid());
  // No set-id bits from a download.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  if (archive_write_header(unpacking.writer, entry) != ARCHIVE_OK) return unpacking.write_failed(name);
  if (type == AE_IFREG) KM_TRY(copy_entry_data(unpacking, name));
  if (archive_write_finish_entry(unpacking.writer) != ARCHIVE_OK) return unpacking.write_failed(name);
  return ok_status();
}

}  // namespace

Result<fs::path> unpack_update_archive(std::string_view archive, const fs::path& target, uint64_t max_unpacked_bytes,
                                       int* write_error) {
  ReaderPtr reader(archive_read_new(), &archive_read_free);
  WriterPtr writer(archive_write_disk_new(), &archive_write_free);
  if (!reader || !writer) return err(archive_unreadable("out of memory"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return err(archive_unreadable(archive_error(reader.get())));
  // The filter chain must be gzip alone: a plain tar or another compression is not an update.
  if (archive_filter_count(reader.get()) != 2 || archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
    return err(archive_unreadable("not a gzip-compressed tar archive"));

  Unpacking unpacking{reader.get(), writer.get(), target, max_unpacked_bytes, write_error};
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return err(archive_unreadable(archive_error(reader.get())));
    KM_TRY(unpack_entry(unpacking, entry));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return unpacking.write_failed(target.string());
  if (!unpacking.top) return err(std::string(kArchiveNotOneFolder));
  // A link may lead through a link that came after it in the archive: every link is resolved once
  // more through all of them.
  if (const std::optional<std::string> outside = link_leading_outside(unpacking.links))
    return err(archive_unsafe_entry(*outside));
  return target / *unpacking.top;
}

}  // namespace km
