// Two installs, each timed beside the tools a person would use.
//
// 1. A large add-on zip (4,008 files, 100 MB unpacked) installed with install_from_zip, beside the
//    same entries split into one list per core and unpacked by that many `unzip -q` processes at
//    once, onto the same disk (goal: at most 1.2 times), and beside one `sha256sum` + `unzip -q`
//    of the whole zip. The checksum and the unpacking dominate; the folders reach AddOns by rename.
// 2. A zip shaped like a large real add-on (1,575 files, about 288 MB unpacked and 73 MB packed:
//    Lua and XML text that deflates well, textures that deflate somewhat, sounds stored as they
//    are), installed the way the page's install button does it (install_mod: release document,
//    download, checksum, unpacking, folders into place) from a server on 127.0.0.1 that the bench
//    starts, beside `curl -s -o` + `sha256sum` + `unzip -q` of the same zip from the same server
//    (goal: at most half the time). Without curl (or python3, which serves the files) it is not
//    measured.
//
//   install_bench [work folder] [runs]      (defaults ./install-bench-work and 5; at least 5 runs)
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "addons/addons_commands.h"
#include "addons/install.h"
#include "addons/zip_extract.h"
#include "catalog/records.h"
#include "core/app_state.h"
#include "core/http.h"
#include "core/memory.h"
#include "core/text.h"
#include "core/thread_pool_executor.h"
#include "tests/addons/zip_writer.h"
#include "bench/bench_stats.h"

extern char** environ;

namespace fs = std::filesystem;
using km::bench::Clock;
using km::bench::Runs;
using km::bench::seconds_since;

namespace {

constexpr int kFolders = 8;
constexpr int kFilesPerFolder = 500;
constexpr size_t kFileSize = 25000;

std::string make_text(std::mt19937& rng, size_t size) {
  static const char* kWords[] = {"local ", "function ", "end\n", "return ", "self.", "frame ", "if ", "then ",
                                 "nil ", "true ", "-- ", "table.insert(", ") ", "= ", "for i = 1, n do\n"};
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
    entries.push_back(km::testing::ZipEntry::file(folder + "/" + folder + ".toc",
                                                  "## Version: 1.0\n## Title: " + folder + "\n"));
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
  static const char* kTags[] = {"<Frame name=\"$parentBar\" inherits=\"BackdropTemplate\">\n", "<Size x=\"",
                                "\" y=\"", "\"/>\n", "<Anchors><Anchor point=\"TOPLEFT\"/></Anchors>\n",
                                "<Scripts><OnLoad>self:Init()</OnLoad></Scripts>\n", "</Frame>\n",
                                "<FontString inherits=\"GameFontNormal\" text=\"", "\"/>\n"};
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
  addon.folders = {"KelvorRaid", "KelvorRaid_Core", "KelvorRaid_Options", "KelvorRaid_Locales", "KelvorRaid_Media",
                   "KelvorRaid_Voice"};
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
    if (i % 4 == 3) add(base + ".xml", make_xml(rng, size), true);
    else add(base + ".lua", make_text(rng, size), true);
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

// ---- processes ----

// Runs `argv` lists as processes at once and waits for all of them; false when one failed.
bool run_all(const std::vector<std::vector<std::string>>& commands) {
  std::vector<pid_t> children;
  bool ok = true;
  for (const auto& command : commands) {
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      ok = false;
      continue;
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

bool on_path(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return 1;
}

// Python's own file server on 127.0.0.1, serving one folder; it writes its port to a file once it
// listens and stops by itself after its time limit, should the bench not stop it first.
constexpr const char* kFileServer = R"(import functools, http.server, sys, threading
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
threading.Timer(float(sys.argv[3]), server.shutdown).start()
server.serve_forever()
)";

class FileServer {
 public:
  FileServer(const fs::path& folder, const fs::path& port_file) {
    const std::vector<std::string> args = {"python3", "-c", kFileServer, folder.string(), port_file.string(), "1800"};
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(port_file);
      if (in) in >> port_;
    }
  }
  ~FileServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  bool running() const { return pid_ > 0 && port_ != 0; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// ---- the two measurements ----

void bench_split_unzip(const fs::path& work, int runs) {
  std::vector<std::string> folders, names;
  const std::string zip = build_zip(folders, names);
  const fs::path zip_path = work / "bench.zip";
  if (!km::write_file(zip_path, zip).ok()) std::exit(1);
  const std::string sha = km::sha256_hex(zip);
  const unsigned cores = usable_cores();
  std::printf("zip: %zu files, %.1f MB unpacked, %.1f MB packed; %u cores\n", names.size(),
              kFolders * kFilesPerFolder * kFileSize / 1e6, zip.size() / 1e6, cores);

  km::CatalogMod mod;
  mod.id = "bench";
  mod.name = "Bench";
  mod.folders = folders;

  Runs ours{"install_from_zip"};
  Runs split{"unzip -q x " + std::to_string(cores) + " at once"};
  Runs whole{"sha256sum + unzip -q"};
  for (int run = 0; run < runs; ++run) {
    const fs::path game = work / ("game" + std::to_string(run));
    const km::AddonPaths paths{game / "Interface/AddOns", work / ("data" + std::to_string(run))};
    std::system("sync");
    auto start = Clock::now();
    auto outcome = km::install_from_zip(paths, mod, zip, sha, {});
    ours.seconds.push_back(seconds_since(start));
    if (!outcome.ok()) {
      std::fprintf(stderr, "install failed: %s\n", outcome.error().c_str());
      std::exit(1);
    }

    // The entries in central-directory order cut into one run of names per core. unzip does not
    // expect another process to create its folders, so they are made beforehand (untimed).
    const fs::path split_target = work / ("split" + std::to_string(run));
    for (const std::string& name : names) fs::create_directories((split_target / name).parent_path());
    std::vector<std::vector<std::string>> commands(cores);
    for (unsigned i = 0; i < cores; ++i)
      commands[i] = {"unzip", "-q", "-o", zip_path.string(), "-d", split_target.string()};
    for (size_t i = 0; i < names.size(); ++i) commands[i * cores / names.size()].push_back(names[i]);
    std::system("sync");
    start = Clock::now();
    if (!run_all(commands)) {
      std::fprintf(stderr, "unzip failed\n");
      std::exit(1);
    }
    split.seconds.push_back(seconds_since(start));

    const fs::path whole_target = work / ("whole" + std::to_string(run));
    fs::create_directories(whole_target);
    std::system("sync");
    const std::string command = "sha256sum " + quoted(zip_path) + " >/dev/null && unzip -q -o " + quoted(zip_path) +
                                " -d " + quoted(whole_target);
    start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "unzip failed\n");
      std::exit(1);
    }
    whole.seconds.push_back(seconds_since(start));
    fs::remove_all(game);
    fs::remove_all(paths.data_dir);
    fs::remove_all(split_target);
    fs::remove_all(whole_target);
  }
  km::bench::print_runs(ours, 1, "s");
  km::bench::print_runs(split, 1, "s");
  km::bench::print_runs(whole, 1, "s");
  km::bench::print_ratio(ours, split, 1.2);
  km::bench::print_ratio(ours, whole);
}

void bench_real_addon(const fs::path& work, int runs) {
  const RealAddon addon = build_real_addon();
  std::printf("\nreal add-on shape: %zu files, %.1f MB unpacked, %.1f MB packed, from 127.0.0.1\n", addon.files,
              addon.unpacked / 1e6, addon.zip.size() / 1e6);
  Runs ours{"install_mod (download .. AddOns)"};
  Runs theirs{"curl + sha256sum + unzip -q"};
  const bool have_curl = on_path("curl");
  const bool have_python = on_path("python3");
  if (!have_curl || !have_python) {
    std::printf("%s is missing: the real add-on install was not measured\n", have_curl ? "python3" : "curl");
    km::bench::print_ratio(ours, theirs, 0.5);
    return;
  }

  const fs::path served = work / "served";
  fs::create_directories(served);
  if (!km::write_file(served / "real.zip", addon.zip).ok()) std::exit(1);
  const FileServer server(served, work / "server.port");
  if (!server.running()) {
    std::printf("the file server did not start: the real add-on install was not measured\n");
    km::bench::print_ratio(ours, theirs, 0.5);
    return;
  }
  const std::string release = R"({"version":"9.1.0","url":")" + server.url("/real.zip") + R"(","sha256":")" +
                              km::sha256_hex(addon.zip) + R"(","changelog":"Bench release"})";
  if (!km::write_file(served / "release.json", release).ok()) std::exit(1);

  km::CatalogMod mod;
  mod.id = "kelvor-raid";
  mod.name = "Kelvor Raid";
  mod.folders = addon.folders;
  mod.toc = "KelvorRaid";
  mod.latest = server.url("/release.json");

  for (int run = 0; run < runs; ++run) {
    // A fresh application state each run, as after a start: no connection is kept from the last.
    km::AppState state;
    state.data_dir = work / ("real-data" + std::to_string(run));
    state.settings_dir = state.data_dir;
    state.executor = std::make_shared<km::ThreadPoolExecutor>([](std::function<void()> job) { job(); });
    auto http = km::make_http_client();
    if (!http.ok()) {
      std::fprintf(stderr, "no HTTP client: %s\n", http.error().c_str());
      std::exit(1);
    }
    state.http = *http;
    const fs::path game = work / ("real-game" + std::to_string(run));
    fs::create_directories(game);
    state.settings.game_dir = game.string();
    state.catalog = {km::CatalogEntry{mod, std::nullopt}};
    std::system("sync");
    auto start = Clock::now();
    auto reply = km::install_mod_command(state, km::json{{"id", mod.id}});
    ours.seconds.push_back(seconds_since(start));
    if (!reply.ok()) {
      std::fprintf(stderr, "install_mod failed: %s\n", reply.error().c_str());
      std::exit(1);
    }

    const fs::path download = work / ("real-download" + std::to_string(run) + ".zip");
    const fs::path target = work / ("real-unzip" + std::to_string(run));
    fs::create_directories(target);
    std::system("sync");
    const std::string command = "curl -s -o " + quoted(download) + " '" + server.url("/real.zip") +
                                "' && sha256sum " + quoted(download) + " >/dev/null && unzip -q -o " +
                                quoted(download) + " -d " + quoted(target);
    start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl + sha256sum + unzip failed\n");
      std::exit(1);
    }
    theirs.seconds.push_back(seconds_since(start));
    fs::remove_all(game);
    fs::remove_all(state.data_dir);
    fs::remove(download);
    fs::remove_all(target);
  }
  km::bench::print_runs(ours, 1, "s");
  km::bench::print_runs(theirs, 1, "s");
  km::bench::print_ratio(ours, theirs, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  km::keep_large_blocks_for_reuse();  // as the application does at start
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "install-bench-work";
  const int runs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 5;
  fs::remove_all(work);
  fs::create_directories(work);
  bench_split_unzip(work, runs);
  bench_real_addon(work, runs);
  fs::remove_all(work);
  return 0;
}
