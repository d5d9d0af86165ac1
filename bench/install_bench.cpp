// Our side of the two install pairs (bench/pairs.py sets each against the command-line tools a
// person would use on the same zip, all timed as whole processes).
//
// 1. A large add-on zip (4,008 files, 100 MB unpacked) received the way a download is (into a
//    memory file piece by piece, its SHA-256 taken as the pieces come) and installed as the page's
//    install button installs it (install_from_hashed_zip); the yardsticks are one `unzip -q` per
//    core at once on the same entries, and `sha256sum` + `unzip -q` of the whole zip.
// 2. A zip shaped like a large real add-on (1,575 files, about 288 MB unpacked and 73 MB packed:
//    Lua and XML text that deflates well, textures that deflate somewhat, sounds stored as they
//    are), installed the way the page's install button does it (install_mod: release document,
//    download, checksum, unpacking, folders into place) from a file server on 127.0.0.1 that
//    bench/pairs.py starts; the yardstick is `curl -s -o` + `sha256sum` + `unzip -q` of the same
//    zip from the same server.
//
//   install_bench make-split DIR          writes DIR/split.zip and DIR/split-names.txt (one entry a line)
//   install_bench make-real DIR           writes DIR/real.zip
//   install_bench zip ZIP SHA256 WORK     installs ZIP (the split zip) into WORK/game, data in WORK/data
//   install_bench mod RELEASE_URL WORK    install_mod of the real add-on, its release document at
//                                         RELEASE_URL, into WORK/game, data in WORK/data
//   install_bench plan ZIP                the entry checks alone (check_mod_zip) of ZIP (the real zip),
//                                         run by hand: plan=SECONDS (the first), plan_warm=SECONDS,
//                                         archive_open_warm=SECONDS (the central directory's reading alone)
//
// The make modes print files=, unpacked=, packed= and sha256=; the install modes print
// install=SECONDS, the operation's own time in the fresh process.
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "addons/addons_commands.h"
#include "addons/install.h"
#include "app/program_state.h"
#include "archive/zip_extract.h"
#include "bench/bench_driver.h"
#include "catalog/records.h"
#include "core/allocator_tuning.h"
#include "core/files.h"
#include "core/http.h"
#include "core/sha256.h"
#include "core/thread_pool_executor.h"
#include "tests/archive/zip_writer.h"
#include "tests/support/test_mod_id.h"

namespace fs = std::filesystem;
using km::bench::Clock;
using km::bench::fail;
using km::bench::seconds_since;

namespace {

// The top folders of the real add-on's shape.
const std::vector<std::string> kRealFolders = {"KelvorRaid",         "KelvorRaid_Core",  "KelvorRaid_Options",
                                               "KelvorRaid_Locales", "KelvorRaid_Media", "KelvorRaid_Voice"};

constexpr int kFolders = 8;
constexpr int kFilesPerFolder = 500;
constexpr size_t kFileSize = 25000;

std::string make_text(std::mt19937& rng, size_t size) {
  static const char* kWords[] = {"local ", "function ",     "end\n", "return ", "self.",
                                 "frame ", "if ",           "then ", "nil ",    "true ",
                                 "-- ",    "table.insert(", ") ",    "= ",      "for i = 1, n do\n"};
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    out += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
    if (rng() % 7 == 0) out += std::to_string(rng());
  }
  out.resize(size);
  return out;
}

std::string build_zip(std::vector<std::string>& folders, std::vector<std::string>& names) {
  std::mt19937 rng(42);
  std::vector<km::testing::ZipEntry> entries;
  entries.reserve(kFolders * kFilesPerFolder + kFolders);
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = "BenchAddon" + std::string(1, static_cast<char>('A' + f));
    folders.push_back(folder);
    // Stored: a toc this small does not get smaller by deflate.
    entries.push_back(
        km::testing::ZipEntry::file(folder + "/" + folder + ".toc", "## Version: 1.0\n## Title: " + folder + "\n"));
    names.push_back(entries.back().name);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string name = folder + "/modules/part" + std::to_string(i / 50) + "/file" + std::to_string(i) + ".lua";
      entries.push_back(km::testing::ZipEntry::unix_file(name, make_text(rng, kFileSize), 0100644u));
      entries.back().deflate = true;
      names.push_back(name);
    }
  }
  return km::testing::make_zip(entries);
}

// ---- the real add-on's shape ----

std::string make_xml(std::mt19937& rng, size_t size) {
  static const char* kTags[] = {"<Frame name=\"$parentBar\" inherits=\"BackdropTemplate\">\n",
                                "<Size x=\"",
                                "\" y=\"",
                                "\"/>\n",
                                "<Anchors><Anchor point=\"TOPLEFT\"/></Anchors>\n",
                                "<Scripts><OnLoad>self:Init()</OnLoad></Scripts>\n",
                                "</Frame>\n",
                                "<FontString inherits=\"GameFontNormal\" text=\"",
                                "\"/>\n"};
  std::string out = "<Ui xmlns=\"http://www.blizzard.com/wow/ui/\">\n";
  while (out.size() < size) {
    out += kTags[rng() % (sizeof(kTags) / sizeof(kTags[0]))];
    if (rng() % 5 == 0) out += std::to_string(rng() % 512);
  }
  out.resize(size);
  return out;
}

// An uncompressed 32-bit TGA: runs of flat colour with noise in part of them, which deflates to
// about a quarter, as painted interface art does.
std::string make_texture(std::mt19937& rng, unsigned side) {
  std::string out(18, '\0');
  out[2] = 2;  // uncompressed true colour
  out[12] = static_cast<char>(side & 0xFF), out[13] = static_cast<char>(side >> 8);
  out[14] = static_cast<char>(side & 0xFF), out[15] = static_cast<char>(side >> 8);
  out[16] = 32;
  const size_t pixels = size_t{side} * side;
  out.reserve(18 + pixels * 4);
  while (out.size() < 18 + pixels * 4) {
    const uint32_t colour = static_cast<uint32_t>(rng());
    const size_t run = 8 + rng() % 120;
    const bool noisy = rng() % 100 < 18;
    for (size_t i = 0; i < run; ++i) {
      uint32_t pixel = colour;
      if (noisy) pixel ^= static_cast<uint32_t>(rng()) & 0x3F3F3F3Fu;
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(pixel >> (8 * b)));
    }
  }
  out.resize(18 + pixels * 4);
  return out;
}

std::string make_noise(std::mt19937& rng, size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

struct RealAddon {
  std::string zip;
  std::vector<std::string> folders;
  size_t files = 0;
  uint64_t unpacked = 0;
};

RealAddon build_real_addon() {
  std::mt19937 rng(1575);
  RealAddon addon;
  addon.folders = kRealFolders;
  std::vector<km::testing::ZipEntry> entries;
  auto add = [&](std::string name, std::string data, bool deflate) {
    addon.unpacked += data.size();
    entries.push_back(km::testing::ZipEntry::unix_file(std::move(name), std::move(data), 0100644u));
    entries.back().deflate = deflate;
  };
  add("KelvorRaid/KelvorRaid.toc", "## Interface: 11503\n## Title: Kelvor Raid\n## Version: 9.1.0\n", false);
  // 1,200 Lua and XML files of 2 to 100 KB across the code folders.
  for (int i = 0; i < 1200; ++i) {
    const std::string& folder = addon.folders[static_cast<size_t>(i % 4)];
    const size_t size = 2000 + rng() % 98000;
    const std::string base = folder + "/modules/m" + std::to_string(i % 37) + "/part" + std::to_string(i);
    if (i % 4 == 3)
      add(base + ".xml", make_xml(rng, size), true);
    else
      add(base + ".lua", make_text(rng, size), true);
  }
  // 300 textures of 256 KB and 1 MB.
  for (int i = 0; i < 300; ++i)
    add("KelvorRaid_Media/textures/set" + std::to_string(i % 12) + "/tex" + std::to_string(i) + ".tga",
        make_texture(rng, i % 150 < 67 ? 256u : 512u), true);
  // 74 sounds, stored: already compressed.
  for (int i = 0; i < 74; ++i)
    add("KelvorRaid_Voice/sounds/voice" + std::to_string(i) + ".ogg", make_noise(rng, 60000 + rng() % 340000), false);
  addon.files = entries.size();
  addon.zip = km::testing::make_zip(entries);
  return addon;
}

std::vector<std::string> split_folders() {
  std::vector<std::string> folders;
  for (int f = 0; f < kFolders; ++f) folders.push_back("BenchAddon" + std::string(1, static_cast<char>('A' + f)));
  return folders;
}

void write_or_fail(const fs::path& path, const std::string& bytes) {
  if (!km::write_file(path, bytes).ok()) fail("cannot write " + path.string());
}

void print_zip(size_t files, double unpacked, const std::string& zip) {
  std::printf("files=%zu unpacked=%.0f packed=%zu sha256=%s\n", files, unpacked, zip.size(),
              km::sha256_hex(zip).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  km::keep_large_blocks_for_reuse();  // as the application does at start
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-split" && argc > 2) {
    std::vector<std::string> folders, names;
    const std::string zip = build_zip(folders, names);
    const fs::path dir = argv[2];
    write_or_fail(dir / "split.zip", zip);
    std::string list;
    for (const std::string& name : names) list += name + "\n";
    write_or_fail(dir / "split-names.txt", list);
    print_zip(names.size(), double{kFolders} * kFilesPerFolder * kFileSize, zip);
    return 0;
  }
  if (mode == "make-real" && argc > 2) {
    const RealAddon addon = build_real_addon();
    write_or_fail(fs::path(argv[2]) / "real.zip", addon.zip);
    print_zip(addon.files, static_cast<double>(addon.unpacked), addon.zip);
    return 0;
  }
  if (mode == "zip" && argc > 4) {
    const fs::path work = argv[4];
    const km::AddonPaths paths{work / "game/Interface/AddOns", work / "data"};
    km::CatalogMod mod{.id = km::testing::test_mod_id("bench")};
    mod.name = "Bench";
    mod.folders = split_folders();
    const auto start = Clock::now();
    {
      const km::bench::ReceivedFile zip(argv[2]);
      auto outcome = km::install_from_hashed_zip(paths, mod, zip.bytes(), zip.sha256(), argv[3], {});
      if (!outcome.ok()) fail("install_from_hashed_zip failed: " + outcome.error());
    }
    std::printf("install=%.6f\n", seconds_since(start));
    return 0;
  }
  if (mode == "plan" && argc > 2) {
    // The checks of every entry alone (check_mod_zip), which install_mod waits for after its
    // download: the first in this process over the zip mapped from disk, then the same again
    // on the pages already mapped in.
    const km::bench::MappedFile zip(argv[2]);
    const std::optional<std::vector<std::string>> folders = kRealFolders;
    const auto first_start = Clock::now();
    { const km::CheckedZip checked = km::check_mod_zip(zip.bytes(), folders); }
    const double first = seconds_since(first_start);
    std::vector<double> again;
    for (int i = 0; i < 15; ++i) {
      const auto start = Clock::now();
      { const km::CheckedZip checked = km::check_mod_zip(zip.bytes(), folders); }
      again.push_back(seconds_since(start));
    }
    // The archive's own opening (reading the central directory), the share of it that the entry
    // checks do not control.
    std::vector<double> opening;
    for (int i = 0; i < 15; ++i) {
      const auto start = Clock::now();
      zip_source_t* source = zip_source_buffer_create(zip.bytes().data(), zip.bytes().size(), 0, nullptr);
      zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, nullptr) : nullptr;
      if (!archive) fail("cannot open the zip");
      opening.push_back(seconds_since(start));
      zip_discard(archive);
    }
    std::sort(again.begin(), again.end());
    std::sort(opening.begin(), opening.end());
    std::printf("plan=%.6f plan_warm=%.6f archive_open_warm=%.6f\n", first, again[again.size() / 2],
                opening[opening.size() / 2]);
    return 0;
  }
  if (mode == "mod" && argc > 3) {
    const fs::path work = argv[3];
    km::CatalogMod mod{.id = km::testing::test_mod_id("kelvor-raid")};
    mod.name = "Kelvor Raid";
    mod.folders = kRealFolders;
    mod.toc = "KelvorRaid";
    mod.latest = argv[2];
    // The application's state as after a start: no connection is kept from an earlier request.
    km::ProgramState program;
    km::AppState& state = program.core;
    state.data_dir = work / "data";
    state.settings_dir = state.data_dir;
    state.executor = std::make_shared<km::ThreadPoolExecutor>([](std::function<void()> job) { job(); });
    auto http = km::make_http_client();
    if (!http.ok()) fail("no HTTP client: " + http.error());
    state.http = *http;
    const fs::path game = work / "game";
    fs::create_directories(game);
    fs::create_directories(state.data_dir);
    state.settings.game_dir = game.string();
    program.catalog.entries = {km::CatalogEntry{mod, std::nullopt}};
    const auto start = Clock::now();
    auto reply = km::install_mod_command(state, program.catalog, program.addons, km::json{{"id", mod.id}});
    const double seconds = seconds_since(start);
    if (!reply.ok()) fail("install_mod failed: " + reply.error());
    std::printf("install=%.6f\n", seconds);
    return 0;
  }
  std::fprintf(stderr,
               "usage: install_bench make-split DIR | make-real DIR | zip ZIP SHA256 WORK | mod RELEASE_URL WORK | "
               "plan ZIP\n");
  return 2;
}
