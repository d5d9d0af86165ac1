// The page's load_catalog command, first load in a fresh process (bench/pairs.py runs it process
// after process): a catalog of 2,000 mods served on 127.0.0.1 by a server process of its own, each
// mod's release document too, a game folder in which every tenth mod is installed and every
// twentieth has a backup, and the command's answer turned into the text the page receives, as the
// app does. It prints the whole load, the work after the last fetch (the offline cache's text and
// file, the rows, the reply text) and that work's share of the whole.
//
// The end of the last fetch is the moment the server finished writing its last answer (the two
// processes read the same monotonic clock), so the client's reading of that answer counts as work
// after it: the share printed is never too small. Afterwards, in the same process and so warm, the
// parts of that work are timed one by one on the mod results the load left in the offline cache.
//
//   load_catalog_bench serve MODS PORT_FILE SECONDS   the server; writes its port to PORT_FILE once
//                                                     it listens, stops after SECONDS
//   load_catalog_bench make WORK MODS                 the game and data folders under WORK
//   load_catalog_bench run WORK BASE_URL [WARM]       one first load, then WARM runs of the parts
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

#include "app/program_state.h"
#include "bench/bench_driver.h"
#include "catalog/catalog.h"
#include "catalog/catalog_cache.h"
#include "catalog/catalog_rows.h"
#include "core/allocator_tuning.h"
#include "core/files.h"
#include "core/http.h"
#include "shell/page_bridge.h"
#include "tests/catalog/catalog_cache_text.h"
#include "tests/catalog/record_tree_writers.h"

namespace fs = std::filesystem;
using km::bench::Clock;
using km::bench::fail;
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
// as a real server keeps them. GET /_stats answers when it finished writing its last other answer
// (the monotonic clock's nanoseconds) and how many answers it wrote.
int serve(int mods, const char* port_file, int seconds) {
  std::vector<std::string> releases(mods);
  for (int i = 0; i < mods; ++i) releases[i] = release_document(i);
  std::string catalog;
  std::atomic<Clock::rep> last_answer{0};
  std::atomic<long> answers{0};
  httplib::Server server;
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(1);  // an idle connection is closed soon, so stop() does not wait long
  server.set_tcp_nodelay(true);      // the head and the body go out at once, not 40 ms apart
  server.Get("/catalog.json",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(catalog, "application/json"); });
  server.Get(R"(/r/(\d+)\.json)", [&](const httplib::Request& req, httplib::Response& res) {
    const size_t i = std::stoul(req.matches[1]);
    if (i >= releases.size()) {
      res.status = 404;
      return;
    }
    res.set_content(releases[i], "application/json");
  });
  server.Get("/_stats", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "last=" +
            std::to_string(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(last_answer.load())).count()) +
            " answers=" + std::to_string(answers.load()) + " catalog_bytes=" + std::to_string(catalog.size()),
        "text/plain");
  });
  // Called once the answer has been written.
  server.set_logger([&](const httplib::Request& req, const httplib::Response&) {
    if (req.path == "/_stats") return;
    last_answer.store(Clock::now().time_since_epoch().count());
    answers.fetch_add(1);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) fail("the server could not listen on 127.0.0.1");
  catalog = catalog_document(mods, "http://127.0.0.1:" + std::to_string(port));
  std::thread stopper([&server, seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    server.stop();
  });
  stopper.detach();
  const std::string temp = std::string(port_file) + ".tmp";
  if (!km::write_file(temp, std::to_string(port)).ok() || ::rename(temp.c_str(), port_file) != 0)
    fail(std::string("cannot write ") + port_file);
  server.listen_after_bind();
  std::_Exit(0);  // the stopper thread may still sleep
}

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
      if (!write_or_complain(addons / id / (id + ".toc"),
                             "## Interface: 11200\n## Title: " + id + "\n## Version: " + version + "\n\nCore.lua\n"))
        return false;
    }
    if (i % 20 == 0) {
      fs::create_directories(data_dir / "backups" / id);
      if (!write_or_complain(
              data_dir / "backups" / id / "meta.json",
              "{\n  \"version\": \"0.9.0\",\n  \"folders\": [\n    \"" + id + "\"\n  ],\n  \"uninstalled\": false\n}"))
        return false;
    }
  }
  return true;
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

// "last=N answers=N catalog_bytes=N" from the server.
struct ServerStats {
  Clock::time_point last_answer;
  long answers = 0;
  long catalog_bytes = 0;
};

ServerStats server_stats(const std::string& base) {
  httplib::Client client(base);
  auto res = client.Get("/_stats");
  if (!res || res->status != 200) fail("the server did not answer /_stats");
  long long last = 0;
  ServerStats stats;
  if (std::sscanf(res->body.c_str(), "last=%lld answers=%ld catalog_bytes=%ld", &last, &stats.answers,
                  &stats.catalog_bytes) != 3)
    fail("the server's /_stats answer is not understood: " + res->body);
  stats.last_answer = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(last)));
  return stats;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int run(const fs::path& work, const std::string& base, int warm) {
  const fs::path data_dir = work / "data";
  const fs::path game = work / "game";
  // A first load: no offline cache from an earlier one.
  std::error_code ec;
  fs::remove(data_dir / km::kCatalogCacheFile, ec);
  ::unsetenv("KELVORS_MODS_CATALOG");
  const ServerStats before = server_stats(base);

  auto program = std::make_unique<km::ProgramState>();
  km::AppState* state = &program->core;
  state->data_dir = data_dir;
  state->settings_dir = data_dir;
  state->settings.game_dir = game.string();
  state->settings.catalog_url = base + "/catalog.json";
  auto client = km::make_http_client();
  if (!client.ok()) fail("no HTTP client: " + client.error());
  state->http = *client;

  // The command as the app runs it, and the bridge's text of its reply.
  const auto start = Clock::now();
  km::Result<km::CommandValue> answer = km::load_catalog_command(*state, program->catalog, km::json::object());
  if (!answer.ok()) fail("load_catalog failed: " + answer.error());
  const std::string text = km::bridge_reply_json(1, std::move(answer));  // as the window hands it over
  const auto end = Clock::now();
  const ServerStats after = server_stats(base);
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double whole = seconds(end - start), after_last = seconds(end - after.last_answer);
  std::printf("whole=%.6f after=%.6f share=%.4f requests=%ld catalog_bytes=%ld reply_bytes=%zu\n", whole, after_last,
              whole > 0 ? after_last / whole : 0, after.answers - before.answers, after.catalog_bytes, text.size());
  if (warm <= 0) return 0;

  // The parts of the work after the last fetch, one by one on the results the load left in the
  // offline cache (the same mods, releases and versions).
  auto cache = km::read_catalog_cache(data_dir);
  if (!cache) fail("the load left no readable cache");
  std::vector<km::CheckedMod> results;
  for (km::CachedRow& row : cache->rows) {
    if (auto checked = km::checked_mod_from_cache(std::move(row))) results.push_back(std::move(*checked));
  }
  std::vector<double> cache_text, cache_write, rows, reply_tree, reply_text, straight;
  bool same_text = true;
  for (int i = 0; i < warm; ++i) {
    std::vector<km::CheckedMod> copy = results;
    auto at = Clock::now();
    const std::string text_of_cache = km::catalog_cache_to_text(km::unix_seconds_now(), copy, cache->coming_soon);
    cache_text.push_back(seconds_since(at));
    at = Clock::now();
    km::write_catalog_cache(data_dir, text_of_cache);
    cache_write.push_back(seconds_since(at));
    at = Clock::now();
    km::CatalogReply reply = km::build_catalog_rows(*state, program->catalog, std::move(copy), {}, cache->coming_soon);
    rows.push_back(seconds_since(at));
    at = Clock::now();
    km::Result<km::ordered_json> value = km::catalog_reply_to_json(reply);
    reply_tree.push_back(seconds_since(at));
    at = Clock::now();
    const std::string tree_text = km::bridge_reply_json(1, std::move(value));
    reply_text.push_back(seconds_since(at));
    at = Clock::now();
    const std::string straight_text = reply_envelope(km::catalog_reply_to_text(reply));
    straight.push_back(seconds_since(at));
    same_text = same_text && straight_text == tree_text;
  }
  std::printf(
      "warm_cache_text=%.6f warm_cache_write=%.6f warm_rows=%.6f warm_reply_tree=%.6f warm_reply_tree_text=%.6f "
      "warm_reply_text=%.6f same_text=%d\n",
      median(cache_text), median(cache_write), median(rows), median(reply_tree), median(reply_text), median(straight),
      same_text ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  km::keep_large_blocks_for_reuse();  // as the application does at start
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 4) return serve(std::max(1, std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
  if (mode == "make" && argc > 3) {
    const fs::path work = argv[2];
    std::error_code ec;
    fs::remove_all(work / "data", ec);
    fs::remove_all(work / "game", ec);
    fs::create_directories(work / "data");
    return make_game_folder(work / "game", work / "data", std::max(1, std::atoi(argv[3]))) ? 0 : 1;
  }
  if (mode == "run" && argc > 3) return run(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 0);
  std::fprintf(stderr,
               "usage: load_catalog_bench serve MODS PORT_FILE SECONDS | make WORK MODS | "
               "run WORK BASE_URL [WARM]\n");
  return 2;
}
