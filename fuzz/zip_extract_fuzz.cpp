// A release zip unpacked into a fresh staging folder, with a mod's folder list and without one
// (the companion install). Nothing may land outside the staging folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/zip_extract.h"

namespace fs = std::filesystem;

namespace {
const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "km-fuzz-zip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return fs::path(pattern);
  }();
  return dir;
}

void unpack(std::string_view bytes, const std::optional<std::vector<std::string>>& folders) {
  const fs::path staging = work_dir() / "staging";
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  fs::create_directories(staging);
  (void)km::extract_mod_zip(bytes, staging, folders, 1 << 20);
  for (const auto& entry : fs::directory_iterator(work_dir())) {
    if (entry.path() != staging) std::abort();  // written beside the staging folder
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  unpack(bytes, std::vector<std::string>{"Foo", "Plug*"});
  unpack(bytes, std::nullopt);
  return 0;
}
