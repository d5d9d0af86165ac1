// What the application update tests build: minisign keys and signatures made by the `minisign`
// command, base64 texts, and gzip-compressed tar archives with any entries (hostile ones too).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace km::testing {

inline std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A minisign key pair in `folder`, made with `minisign -G` (no password).
class MinisignKeys {
 public:
  explicit MinisignKeys(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const std::string command = "minisign -G -f -W -p '" + (folder_ / "key.pub").string() + "' -s '" +
                                (folder_ / "key.sec").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "minisign -G failed: " << command;
  }

  // The base64 text of the whole ".pub" file, as the build carries the key.
  std::string public_key_base64() const { return base64_encode(read_whole_file(folder_ / "key.pub")); }

  // The ".minisig" file for `data`, as text: prehashed ("ED") unless `legacy`.
  std::string signature_file(std::string_view data, bool legacy = false,
                             const std::string& trusted_comment = "timestamp:1 file:update.tar.gz") const {
    const auto message = folder_ / "message.bin";
    const auto signature = folder_ / "message.minisig";
    write_whole_file(message, data);
    const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                                (folder_ / "key.sec").string() + "' -m '" + message.string() + "' -x '" +
                                signature.string() + "' -t '" + trusted_comment + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "minisign -S failed: " << command;
    return read_whole_file(signature);
  }
  std::string sign(std::string_view data, bool legacy = false) const {
    return base64_encode(signature_file(data, legacy));
  }

 private:
  std::filesystem::path folder_;
};

// One entry of a test archive.
struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
  std::string name;
  Kind kind = Kind::File;
  std::string content;  // a file's bytes
  std::string target;   // a link's target
  int mode = 0644;
};

inline TarEntry tar_file(std::string name, std::string content, int mode = 0644) {
  return TarEntry{std::move(name), TarEntry::Kind::File, std::move(content), {}, mode};
}
inline TarEntry tar_folder(std::string name) { return TarEntry{std::move(name), TarEntry::Kind::Folder, {}, {}, 0755}; }
inline TarEntry tar_symlink(std::string name, std::string target) {
  return TarEntry{std::move(name), TarEntry::Kind::Symlink, {}, std::move(target), 0777};
}

// The install folder's marker as an archive entry under `top` ("app/"), and in a folder on disk.
inline constexpr std::string_view kTestMarkerText = "Kelvor's Mods install folder\n";
inline TarEntry tar_marker(const std::string& top) {
  return tar_file(top + "kelvors-mods.install", std::string(kTestMarkerText));
}
inline void write_install_marker(const std::filesystem::path& folder) {
  write_whole_file(folder / "kelvors-mods.install", kTestMarkerText);
}

// A tar archive of `entries` in order, gzip-compressed unless `gzip` is false.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries, bool gzip = true) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  std::vector<char> buffer(8u << 20);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Every path under `root` (relative) with a description of what it is: "d", "f:{bytes}",
// "l:{target}", plus the permission bits; a tree is compared by walking it.
inline std::map<std::string, std::string> describe_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto relative = it->path().lexically_relative(root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what;
    if (S_ISLNK(st.st_mode))
      what = "l:" + std::filesystem::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      what = "d";
    else
      what = "f:" + read_whole_file(it->path());
    what += " " + std::to_string(st.st_mode & 07777);
    out[relative] = what;
  }
  return out;
}

}  // namespace km::testing
