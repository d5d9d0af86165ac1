/*
 * Tries out the application's install path from end to end in a throwaway game folder.
 * run_selftest makes the folder, reads the catalog and hands each listed mod to check_mod, which
 * downloads and installs it, reads its version back and checks its seed files and companion. The
 * results collect in one Report, whose text is shared with a watch for interruptions.
 * finish_selftest then prints the text, writes it to the report path, removes the folder and gives
 * the exit code. The watches in run_selftest depend on the order in which they are declared.
 */
#include "selftest/selftest.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "addons/install.h"
#include "addons/toc.h"
#include "catalog/catalog.h"
#include "catalog/catalog_documents.h"
#include "core/app_config.h"
#include "core/files.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"
#include "game/game_folder.h"
#include "selftest/selftest_companion.h"
#include "selftest/selftest_interrupt.h"
#include "selftest/selftest_texts.h"

namespace km {
namespace {

namespace fs = std::filesystem;
namespace texts = selftest_texts;

// The report, built one line at a time and shown only at the end (or, cut short, by an
// interruption, which takes it over).
class Report {
 public:
  explicit Report(const std::string& report_path) : watch_(text_, report_path) {}
  void line(std::string_view text) { watch_.append(std::string(text) + '\n'); }
  void step(bool ok, std::string_view text) {
    line(std::string(ok ? texts::kOk : texts::kFail) + std::string(text));
    if (!ok) ++failed_;
  }
  // Only failed steps are counted; plain lines never change the result.
  uint32_t failed() const { return failed_; }
  // The run's own end: an interruption from now on leaves it to finish.
  std::string take() {
    // The end must be claimed before the text is moved out, since the watch refers to the same
    // string. No line should be added after this.
    watch_.claim_end();
    return std::move(text_);
  }

 private:
  std::string text_;
  uint32_t failed_ = 0;
  // Declared after text_, which it refers to, so it is built later and destroyed earlier than that
  // string.
  SelftestReportWatch watch_;
};

// The run folders that earlier self-tests left when they were killed (nothing of theirs could
// remove them then): folders of this user named as make_run_folder names them, whose process is
// gone. A folder whose process id runs now (that run, or another process by the same id) stays.
void remove_abandoned_run_folders(const fs::path& temp) {
  const std::string prefix(texts::kRunFolderPrefix);
  std::error_code ec;
  // The error_code forms do not throw: an unreadable temporary folder or a failed step simply ends
  // the cleanup, and the self-test goes on.
  for (auto it = fs::directory_iterator(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    // Accepts only digits, a dash and six more characters: "1234-aB3xYz" has its dash at 4 and a
    // size of 4 + 7 = 11. At most nine digits are allowed, so the number fits pid_t and std::stol
    // cannot overflow.
    if (dash == 0 || dash == std::string::npos || dash > 9 || rest.size() != dash + 7 ||
        rest.find_first_not_of("0123456789") != dash)
      continue;
    struct stat info {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped instead of
    // being taken for a run folder.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH proves that it
    // is gone; EPERM, for instance, means that it runs under another user, so the folder stays.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

// A fresh run folder that nobody else can have prepared: a unique name (with the pid in it) made
// by mkdtemp, mode 0700, never an existing folder.
Result<fs::path> make_run_folder() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return err(os_error_text(ec));
  remove_abandoned_run_folders(temp);
  std::string pattern =
      (temp / (std::string(texts::kRunFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in the string itself, so pattern holds the real folder
  // name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return err(os_error_text(errno));
  return fs::path(pattern);
}

std::string channel_word(bool beta) { return beta ? "Beta" : "Stable"; }

// Steps 8a to 8d for one mod, and the companion steps when its release has a companion.
void check_mod(Report& report, HttpClient& client, const ListedMod& listed, const AddonPaths& paths,
               const fs::path& flavor_dir, SelftestCompanionRun& companions) {
  const std::string& id = listed.id;
  // An entry that fails this check costs one failed step and ends this mod only; the caller goes
  // on with the next one.
  const Result<CatalogMod> checked = checked_catalog_mod(merge_folder_patterns(listed));
  if (!checked.ok()) {
    report.step(false, id + ": " + checked.error());
    return;
  }
  const CatalogMod& mod = *checked;

  // The lambda gives KM_ASSIGN a function to return an error from, so a failed download, parse or
  // choice ends up in one Result and is reported as a single step.
  auto chosen = [&]() -> Result<ChosenRelease> {
    KM_ASSIGN(std::string body, selftest_fetch(client, mod.latest));
    KM_ASSIGN(json document, parse_json_document(body));
    KM_ASSIGN(ReleasePair pair, read_release_json(document));
    return choose_release(pair.stable, pair.beta, true);
  }();
  if (!chosen.ok()) {
    report.step(false, texts::no_release(id, chosen.error()));
    return;
  }
  const Latest& release = chosen->release;

  Status installed = [&]() -> Status {
    KM_ASSIGN(std::string zip, selftest_fetch(client, release.url));
    KM_ASSIGN(InstallOutcome outcome, install_from_zip(paths, mod, zip, release.sha256, {}));
    (void)outcome;
    return ok_status();
  }();
  // The version is read back from the AddOns folder and not taken from the install's outcome. The
  // step passes only if the install succeeded and both versions are equal; a missing version never
  // equals the release's.
  const std::optional<std::string> toc = installed_version(paths.addons_dir, mod);
  std::string line = texts::install_line(id, channel_word(chosen->is_beta), release.version,
                                         toc ? "Some(" + quoted_literal(*toc) + ")" : "None");
  if (!installed.ok()) line += ": " + installed.error();
  report.step(installed.ok() && toc == release.version, line);

  // Seed files are checked even after a failed install. A mod without any gets no seed line at
  // all.
  const auto seeds = seed_files_of(mod);
  if (!seeds.empty()) {
    std::vector<std::string> missing;
    // Each call moves position past the key it returns, so the loop collects every missing path
    // once. With five seeds and two missing, the line is given 3 and 5.
    size_t position = 0;
    while (auto key = first_missing_path(seeds, position, paths.addons_dir)) missing.push_back(std::move(*key));
    std::string seed_line = texts::seed_line(id, seeds.size() - missing.size(), seeds.size());
    if (!missing.empty()) {
      seed_line += texts::kSeedMissing;
      for (size_t i = 0; i < missing.size(); ++i) seed_line += (i ? ", " : "") + missing[i];
    }
    report.step(missing.empty(), seed_line);
  }

  if (release.companion) {
    // The callbacks write to the same report, so a failed companion step counts towards the exit
    // code like any other.
    companions.check(
        id, *release.companion, path_display(flavor_dir),
        [&](bool ok, std::string_view text) { report.step(ok, text); },
        [&](std::string_view text) { report.line(text); });
  }
}

}  // namespace

Result<std::string> selftest_fetch(HttpClient& client, const std::string& url) {
  HttpRequest request;
  request.url = url;
  return client.get(request);
}

// position is both input and output: if the second of three entries is missing, the call returns
// its key and leaves position at 2, so the next call starts at the third. An entry whose existence
// cannot be determined counts as missing.
std::optional<std::string> first_missing_path(const std::vector<std::pair<std::string, std::string>>& entries,
                                              size_t& position, const fs::path& addons_dir) {
  while (position < entries.size()) {
    const std::string& key = entries[position++].first;
    std::error_code ec;
    if (!fs::exists(addons_dir / key, ec)) return key;
  }
  return std::nullopt;
}

// The exit code is 0 only when no step failed and the report file was written. A folder that
// cannot be removed does not change it.
int finish_selftest(std::string report, uint32_t failed, const std::string& report_path, const fs::path& run_dir) {
  report += failed == 0 ? std::string(texts::kPass) : texts::failed_steps(failed);
  report += '\n';
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  const Status written = write_file(report_path, report);
  if (!written.ok()) {
    const std::string text = texts::report_not_written(report_path, written.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  std::error_code ec;
  fs::remove_all(run_dir, ec);
  return failed > 0 || !written.ok() ? 1 : 0;
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The unsigned copy matters where char is signed: bytes from 0x80 up would be negative and
        // pass for control characters. They are copied unchanged, so UTF-8 text stays readable.
        if (byte < 0x20 || byte == 0x7f) {
          const std::string digits = lower_hex(std::string_view(&c, 1));
          out += "\\u{";
          out += byte >= 0x10 ? digits : digits.substr(1);
          out += "}";
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

int run_selftest(const std::string& report_path, const std::optional<std::string>& catalog_url) {
  return run_selftest(report_path, catalog_url, SelftestOptions{});
}

int run_selftest(const std::string& report_path, const std::optional<std::string>& catalog_url,
                 const SelftestOptions& options) {
  // The companions and probes the run starts end with it however it ends, a SIGKILL included.
  struct ChildrenEndWithTheRun {
    // Being the first local object, it is destroyed last, so the setting still holds while the
    // companions and watches below are torn down.
    ChildrenEndWithTheRun() { set_children_end_with_parent(true); }
    ~ChildrenEndWithTheRun() { set_children_end_with_parent(false); }
  } children_end_with_the_run;
  auto run_dir = make_run_folder();
  if (!run_dir.ok()) {
    const std::string text = texts::run_folder_failed(run_dir.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }

  // From here on a quit signal ends the run as its own end does; declared before the companion
  // manager, so the manager outlives its watch.
  const SelftestRunFolderWatch run_folder_watched(*run_dir);

  Report report(report_path);
  report.line(texts::header(config::kVersion, platform::kOsName, platform::kArch));
  for (const fs::path& found : find_game_dir(options.game_search))
    report.line(texts::game_folder_found(path_display(found)));

  // An imitation of a game installation inside the run folder. The real game folders found above
  // are only listed in the report.
  const fs::path game_dir = *run_dir / "World of Warcraft";
  const fs::path flavor_dir = game_dir / "_classic_beta_";
  std::error_code ec;
  fs::create_directories(flavor_dir / "WTF" / "Account" / "TEST" / "SavedVariables", ec);  // later steps fail instead

  // Picking the outer game folder must lead to the flavor folder inside it.
  const auto picked = resolve_picked_folder(game_dir);
  report.step(picked && *picked == flavor_dir, texts::kResolvePicked);

  const std::string url = catalog_url ? *catalog_url : std::string(kBuiltInCatalogUrl);
  HttpClientOptions client_options;
  client_options.user_agent = std::string(texts::kUserAgent);
  client_options.connect_timeout = std::chrono::milliseconds(0);  // no connect limit of its own
  client_options.request_timeout = std::chrono::milliseconds(120'000);
  auto client = make_http_client(client_options);
  if (!client.ok()) {
    std::fprintf(stderr, "%s", texts::http_client_failed(client.error()).c_str());
    fs::remove_all(*run_dir, ec);  // nothing of the run is left behind
    // std::exit does not run the destructors of local objects, so the cleanup above has to be
    // explicit.
    std::exit(1);
  }

  auto catalog = [&]() -> Result<Catalog> {
    KM_ASSIGN(std::string body, selftest_fetch(**client, url));
    return parse_catalog(body);
  }();
  if (!catalog.ok()) {
    report.step(false, texts::read_catalog(url) + ": " + catalog.error());
    // take moves only the text and leaves the failure count alone, so the order in which these
    // arguments are evaluated does not matter.
    return finish_selftest(report.take(), report.failed(), report_path, *run_dir);
  }
  report.step(true, texts::read_catalog(url));

  // The data folder lies inside the run folder too, so it is removed together with it.
  const AddonPaths paths{addons_path(flavor_dir), *run_dir / "appdata"};
  SelftestCompanionRun companions(**client, paths.data_dir, options);
  // Declared after companions, so it is destroyed before the manager it was given.
  const SelftestCompanionsWatch companions_watched(companions.manager(), companions.data_dir());
  for (const ListedMod& listed : catalog->mods) check_mod(report, **client, listed, paths, flavor_dir, companions);
  const uint32_t failed = report.failed();
  return finish_selftest(report.take(), failed, report_path, *run_dir);
}

}  // namespace km
