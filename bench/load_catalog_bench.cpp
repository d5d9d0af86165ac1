// Runs the page's load_catalog command against a catalog of 2,000 mods served on 127.0.0.1 (each
// mod's release document too), with a game folder in which every tenth mod is installed and every
// twentieth has a backup, and turns each answer into the text the page receives, as the app does.
// It prints the whole load, the work after the last fetch (the offline cache's text and file, the
// rows, the reply text) and their ratio against the goal of under 10%.
//
// The end of the last fetch is the moment the server finished writing its last answer, so the
// client's reading of that answer counts as work after it (the share printed is never too small).
// The parts of that work are then timed one by one on the same mod results.
//
//   load_catalog_bench [work folder] [runs] [mods]      (defaults ./load-catalog-bench-work, 7 and
//                                                        2000; at least 5 runs)
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_cache.h"
#include "catalog/catalog_rows.h"
#include "core/app_state.h"
#include "core/http.h"
#include "core/memory.h"
#include "core/text.h"
#include "shell/page_bridge.h"
#include "bench/bench_stats.h"

namespace fs = std::filesystem;
using km::bench::Clock;
using km::bench::Runs;
using km::bench::seconds_since;

namespace {

std::string mod_id(int i) { return "Mod" + std::to_string(i); }

std::string release_text(int i, const std::string& version) {
  const std::string id = mod_id(i);
  return "{\"version\":\"" + version + "\",\"url\":\"https://mods.example.com/" + id + "/" + version +
         ".zip\",\"sha256\":\"" + std::string(64, 'a') +
         "\",\"size\":1234567,\"date\":\"2024-05-01\",\"changelog\":\"Fixes the frame position after a reload and "
         "speeds up the list.\",\"optional\":[{\"folder\":\"" +
         id + "_Options\",\"name\":\"Options\"}]";
}

// The release document at a mod's `latest`: every fifth also carries an embedded beta.
std::string release_document(int i) {
  std::string text = release_text(i, "1.1.0");
  if (i % 5 == 0) text += ",\"beta\":" + release_text(i, "1.2.0-beta.1") + "}";
  return text + "}";
}

std::string catalog_document(int mods, const std::string& base) {
  std::string out = "{\"schema\":1,\"updated\":\"2024-05-01\",\"mods\":[\n";
  for (int i = 0; i < mods; ++i) {
    const std::string id = mod_id(i);
    if (i) out += ",\n";
    out += "{\"id\":\"" + id + "\",\"name\":\"Mod number " + std::to_string(i) +
           "\",\"description\":\"A mod that does useful things for the player, with a longer paragraph of text "
           "describing what it changes in the game interface.\",\"icon\":\"https://mods.example.com/" +
           id + "/icon.png\",\"latest\":\"" + base + "/r/" + std::to_string(i) + ".json\",\"folders\":[\"" + id +
           "\",\"" + id + "_Options\"],\"toc\":\"" + id + "\",\"homepage\":\"https://example.com/" + id +
           "\",\"keep\":[\"" + id + "/Settings.lua\"],\"folder_patterns\":[\"" + id +
           "_Extra*\"],\"bugs\":{\"file\":\"" + id + ".lua\",\"var\":\"" + id + "Bugs\",\"ledger\":null}}";
  }
  return out + "\n],\"coming_soon\":{\"title\":\"Next\",\"icon\":\"https://mods.example.com/next.png\"}}\n";
}

// The download server: the catalog and the release documents from memory, connections kept alive
// as a real server keeps them. Remembers when it finished writing its last answer.
class Server {
 public:
  explicit Server(int mods) : releases_(mods) {
    for (int i = 0; i < mods; ++i) releases_[i] = release_document(i);
    server_.set_keep_alive_max_count(1000000);
    server_.set_keep_alive_timeout(1);  // an idle connection is closed soon, so stop() does not wait long
    server_.set_tcp_nodelay(true);      // the head and the body go out at once, not 40 ms apart
    server_.Get("/catalog.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(catalog_, "application/json");
    });
    server_.Get(R"(/r/(\d+)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      const size_t i = std::stoul(req.matches[1]);
      if (i >= releases_.size()) {
        res.status = 404;
        return;
      }
      res.set_content(releases_[i], "application/json");
    });
    // Called once the answer has been written.
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) {
      last_answer_.store(Clock::now().time_since_epoch().count());
      answers_.fetch_add(1);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    catalog_ = catalog_document(mods, base());
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t catalog_bytes() const { return catalog_.size(); }
  Clock::time_point last_answer() const { return Clock::time_point(Clock::duration(last_answer_.load())); }
  long answers() const { return answers_.load(); }

 private:
  httplib::Server server_;
  std::vector<std::string> releases_;
  std::string catalog_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<Clock::rep> last_answer_{0};
  std::atomic<long> answers_{0};
};

bool write_or_complain(const fs::path& path, const std::string& text) {
  if (km::write_file(path, text).ok()) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

// Every tenth mod installed (every other one of them out of date, with its optional part present),
// every twentieth with a backup.
bool make_game_folder(const fs::path& game, const fs::path& data_dir, int mods) {
  const fs::path addons = game / "Interface" / "AddOns";
  fs::create_directories(addons);
  for (int i = 0; i < mods; ++i) {
    const std::string id = mod_id(i);
    if (i % 10 == 0) {
      fs::create_directories(addons / id);
      fs::create_directories(addons / (id + "_Options"));
      const std::string version = i % 20 == 0 ? "1.0.0" : "1.1.0";
      if (!write_or_complain(addons / id / (id + ".toc"), "## Interface: 11200\n## Title: " + id + "\n## Version: " +
                                                              version + "\n\nCore.lua\n"))
        return false;
    }
    if (i % 20 == 0) {
      fs::create_directories(data_dir / "backups" / id);
      if (!write_or_complain(data_dir / "backups" / id / "meta.json",
                             "{\n  \"version\": \"0.9.0\",\n  \"folders\": [\n    \"" + id +
                                 "\"\n  ],\n  \"uninstalled\": false\n}"))
        return false;
    }
  }
  return true;
}

double percent(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0; }

// "  share after the last fetch: 7.5% (runs: min 7.0%, max 8.1%) (goal: under 10%) met"
void print_share(const Runs& whole, const Runs& after) {
  std::vector<double> shares;
  for (size_t i = 0; i < whole.seconds.size(); ++i) shares.push_back(percent(after.seconds[i], whole.seconds[i]));
  const Runs runs{"", shares};
  const double share = percent(after.median(), whole.median());
  std::printf("  share after the last fetch: %.1f%% of the whole (runs: min %.1f%%, max %.1f%%) "
              "(goal: under 10%%) %s\n",
              share, runs.min(), runs.max(), share < 10.0 ? "met" : "NOT MET");
}

// The bridge's answer around a value that is already JSON text (as bridge_reply_json writes it).
std::string reply_envelope(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 32);
  out += "{\"id\":1,\"ok\":true,\"value\":";
  out += value;
  out += '}';
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  km::keep_large_blocks_for_reuse();  // as the application does at start
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("load-catalog-bench-work");
  const int runs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 7;
  const int mods = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;
  // Only the benchmark's own two folders inside the work folder are ever removed.
  const fs::path data_dir = work / "data";
  const fs::path game = work / "game";
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  fs::remove_all(game, ec);
  fs::create_directories(data_dir);
  if (!make_game_folder(game, data_dir, mods)) return 1;
  ::unsetenv("KELVORS_MODS_CATALOG");

  Server server(mods);
  auto state = std::make_unique<km::AppState>();
  state->data_dir = data_dir;
  state->settings_dir = data_dir;
  state->settings.game_dir = game.string();
  state->settings.catalog_url = server.base() + "/catalog.json";
  auto client = km::make_http_client();
  if (!client.ok()) {
    std::fprintf(stderr, "no HTTP client: %s\n", client.error().c_str());
    return 1;
  }
  state->http = *client;

  // The command as the app runs it, and the bridge's text of its reply. One load first, so that
  // connections, page cache and allocator are warm.
  Runs whole{"load_catalog + reply text"}, after{"  after the last fetch"};
  size_t reply_bytes = 0;
  long requests = 0;
  for (int run = -1; run < runs; ++run) {
    const long answers_before = server.answers();
    const auto start = Clock::now();
    km::Result<km::CommandValue> answer = km::load_catalog_command(*state, km::json::object());
    if (!answer.ok()) {
      std::fprintf(stderr, "load_catalog failed: %s\n", answer.error().c_str());
      return 1;
    }
    const std::string text = km::bridge_reply_json(1, answer);
    const auto end = Clock::now();
    if (run < 0) continue;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    whole.seconds.push_back(seconds(end - start));
    after.seconds.push_back(seconds(end - server.last_answer()));
    requests = server.answers() - answers_before;
    reply_bytes = text.size();
  }
  bool same_text = true;

  // The parts of the work after the last fetch, one by one on the results the load left in the
  // offline cache (the same mods, releases and versions).
  auto cache = km::read_catalog_cache(data_dir);
  if (!cache) {
    std::fprintf(stderr, "the load left no readable cache\n");
    return 1;
  }
  std::vector<km::CheckedMod> results;
  for (km::CachedRow& row : cache->rows) {
    if (auto checked = km::checked_mod_from_cache(std::move(row))) results.push_back(std::move(*checked));
  }
  Runs cache_text{"  catalog_cache_to_text"}, cache_write{"  write_catalog_cache"}, rows{"  build_catalog_rows"};
  Runs reply_tree{"  catalog_reply_to_json"}, reply_text{"  bridge_reply_json of the tree"};
  Runs straight{"  catalog_reply_to_text"};
  for (int run = 0; run < runs; ++run) {
    std::vector<km::CheckedMod> copy = results;
    auto start = Clock::now();
    const std::string text_of_cache = km::catalog_cache_to_text(km::unix_seconds_now(), copy, cache->coming_soon);
    cache_text.seconds.push_back(seconds_since(start));
    start = Clock::now();
    km::write_catalog_cache(data_dir, text_of_cache);
    cache_write.seconds.push_back(seconds_since(start));
    start = Clock::now();
    km::CatalogReply reply = km::build_catalog_rows(*state, std::move(copy), {}, cache->coming_soon);
    rows.seconds.push_back(seconds_since(start));
    start = Clock::now();
    km::Result<km::ordered_json> value = km::catalog_reply_to_json(reply);
    reply_tree.seconds.push_back(seconds_since(start));
    start = Clock::now();
    const std::string text = km::bridge_reply_json(1, std::move(value));
    reply_text.seconds.push_back(seconds_since(start));
    start = Clock::now();
    const std::string straight_text = reply_envelope(km::catalog_reply_to_text(reply));
    straight.seconds.push_back(seconds_since(start));
    same_text = same_text && straight_text == text;
  }

  std::printf("load_catalog: %d mods (every tenth installed, every twentieth with a backup), %ld requests, "
              "catalog %zu bytes, reply %zu bytes\n",
              mods, requests, server.catalog_bytes(), reply_bytes);
  std::printf("the app's way: the command's reply text, then the bridge's envelope around it\n");
  km::bench::print_runs(whole);
  km::bench::print_runs(after);
  print_share(whole, after);
  std::printf("  (the fetches: %.1f ms, %.1f us a request)\n", (whole.median() - after.median()) * 1e3,
              (whole.median() - after.median()) * 1e6 / std::max(1L, requests));
  std::printf("parts of the work after the last fetch, each alone on the same results:\n");
  km::bench::print_runs(cache_text);
  km::bench::print_runs(cache_write);
  km::bench::print_runs(rows);
  km::bench::print_runs(reply_tree);
  km::bench::print_runs(reply_text);
  km::bench::print_runs(straight);
  std::printf("(the text straight from the rows is %s the bridge's text of the tree)\n",
              same_text ? "byte for byte" : "NOT the same as");
  fs::remove_all(data_dir, ec);
  fs::remove_all(game, ec);
  fs::remove(work, ec);  // when nothing else is in it
  return 0;
}
