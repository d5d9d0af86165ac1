// The real relaunch: a program built on app_main puts a new build beside its own install path and
// relaunches; the executable that comes up is the new one, started from its own folder with the
// same arguments, after the exit handling removed the run marker. Once it has said that it
// started, the install path leads to it with the previous build kept beside it, and the previous
// build goes only once the new one has proven itself: a clean quit after its trial. A build that
// fails within its trial is stopped and the previous build started in its place; one that fails
// after it, at that start or a later one, goes back to the previous build. The same program shows
// what a player's copy does when the update may not or cannot go ahead: outside an install folder,
// with a new build that may not run, with new builds that the kernel starts but that end at once
// or say nothing, after a kill at every step from the install to the removal of a build and on a
// full disk; which descriptors it takes as the started channel, and which the watcher keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <tuple>

#include "core/data_dir.h"
#include "support/temp_dir.h"
#include "support/test_home.h"
#include "updates/app_update_bundle.h"
#include "updates/app_update_relaunch.h"
#include "updates/app_update_test_support.h"
#include "updates/relaunch_test_support.h"

namespace km {
namespace {

using namespace km::testing;
namespace fs = std::filesystem;

// Waits for the child; one that is still running after `limit` is killed (the test then fails).
int wait_for(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the relaunched program did not end";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

// Everything written into the pipe until its last writer closes it; the pipe's end is closed.
std::string read_until_closed(int fd) {
  std::string heard;
  char bytes[256];
  for (ssize_t got; (got = ::read(fd, bytes, sizeof bytes)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    heard.append(bytes, static_cast<size_t>(got));
  }
  ::close(fd);
  return heard;
}

// Starts `program` with the arguments "--automation" and "two words", HOME `home`, the archive (when
// given) and `extra` in its environment, its output in `log`.
pid_t start_program(const fs::path& program, const fs::path& home, const fs::path& archive, const fs::path& log,
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = extra;
  if (!archive.empty()) env.push_back("KM_RELAUNCH_ARCHIVE=" + archive.string());
  return start_with_home(program, home, log, env);
}

int run_program(const fs::path& program, const fs::path& home, const fs::path& archive, const fs::path& log,
                const std::vector<std::string>& extra = {}) {
  const pid_t child = start_program(program, home, archive, log, extra);
  EXPECT_GT(child, 0);
  return wait_for(child, std::chrono::seconds(60));
}

// Like describe_tree, with each file's SHA-256 in place of its bytes: the probe is a large program.
std::map<std::string, std::string> fingerprint_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what;
    if (S_ISLNK(st.st_mode)) {
      what = "l:" + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      what = "d";
    } else {
      EVP_MD_CTX* digest = EVP_MD_CTX_new();
      EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
      if (FILE* file = std::fopen(it->path().c_str(), "rb")) {
        std::vector<char> block(1 << 16);
        size_t n = 0;
        while ((n = std::fread(block.data(), 1, block.size(), file)) > 0) EVP_DigestUpdate(digest, block.data(), n);
        std::fclose(file);
      }
      unsigned char sum[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      EVP_DigestFinal_ex(digest, sum, &size);
      EVP_MD_CTX_free(digest);
      what = "f:" + base64_encode(std::string_view(reinterpret_cast<const char*>(sum), size));
    }
    out[it->path().lexically_relative(root).string()] = what + " " + std::to_string(st.st_mode & 07777);
  }
  return out;
}

bool wait_for_every_process(std::chrono::seconds limit);

// The line a watcher's step adds to $HOME/watcher-steps.
std::string step_line(WatcherStep step) {
  const int number = static_cast<int>(step);
  return (number < 10 ? "0" : "") + std::to_string(number) + "\n";
}

// The new build of most tests: it records how it was started and what lay beside the install path
// then, and says that its page is up and at once that it quit cleanly, during its trial.
const std::string kNewProgram =
    "#!/bin/sh\n"
    "marker=\"$HOME/" +
    std::string(testing::kHomeDataDir) +
    "/running.marker\"\n"
    "if [ -e \"$marker\" ]; then state=present; else state=absent; fi\n"
    "ls \"$(dirname \"$(dirname \"$0\")\")\" > \"$HOME/beside-at-start\"\n"
    "printf '%s\\n' \"$0\" \"$@\" \"marker $state\" > \"$HOME/proof\"\n"
    "if [ -n \"$KELVORS_MODS_STARTED_FD\" ]; then printf 'started\\nquit\\n' > "
    "\"/proc/self/fd/$KELVORS_MODS_STARTED_FD\"; fi\n";

// The same build that waits, before its clean quit, until its watcher has seen its trial pass (at
// most 30 s): it proves itself.
const std::string kProvingProgram =
    "#!/bin/sh\n"
    "marker=\"$HOME/" +
    std::string(testing::kHomeDataDir) +
    "/running.marker\"\n"
    "if [ -e \"$marker\" ]; then state=present; else state=absent; fi\n"
    "ls \"$(dirname \"$(dirname \"$0\")\")\" > \"$HOME/beside-at-start\"\n"
    "printf '%s\\n' \"$0\" \"$@\" \"marker $state\" > \"$HOME/proof\"\n"
    "printf 'started\\n' > \"/proc/self/fd/$KELVORS_MODS_STARTED_FD\"\n"
    "n=0\n"
    "until grep -qx '" +
    step_line(WatcherStep::TrialPassed).substr(0, 2) +
    "' \"$HOME/watcher-steps\" 2>/dev/null || [ $n -ge 1500 ]; do sleep 0.02; n=$((n+1)); done\n"
    "printf 'quit\\n' > \"/proc/self/fd/$KELVORS_MODS_STARTED_FD\"\n";
// A short trial, for the builds that prove themselves.
const std::string kShortTrial = "KM_RELAUNCH_TRIAL_MS=300";

// A stand-in new build that writes `words` on the started channel and then runs `then`.
std::string new_build_saying(const std::string& words, const std::string& then) {
  return "#!/bin/sh\nprintf '" + words + "' > \"/proc/self/fd/$KELVORS_MODS_STARTED_FD\"\n" + then + "\n";
}

// What the last try left for the page in the data folder of `home` (no XDG_DATA_HOME is set for
// the programs the tests start).
std::string update_try_record(const fs::path& home) {
  return read_whole_file(testing::home_data_dir(home) / std::string(kUpdateTryRecord));
}
std::string failed_try(const std::string& reason) { return "failed\n0.1.24\n0.1.23\n" + reason + "\n"; }

// The install path's neighbours in each state: the previous build alone, the new build on trial
// with the previous one kept beside it, the new build alone once it has proven itself.
const std::vector<std::string> kPreviousAlone = {"kelvors-mods", "kelvors-mods-0.1.23"};
const std::vector<std::string> kOnTrial = {"kelvors-mods", "kelvors-mods-0.1.23", "kelvors-mods-0.1.24",
                                           "kelvors-mods.previous"};
const std::vector<std::string> kNewAlone = {"kelvors-mods", "kelvors-mods-0.1.24"};

class AppRelaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    fs::create_directories(home_);
    log_ = tmp_.path() / "program.log";
  }
  // The probe as the program of `folder`, made an install folder unless `marked` is false.
  static fs::path install_probe(const fs::path& folder, bool marked = true) {
    fs::create_directories(folder);
    // Linked where it can be: cases that run side by side share the probe's pages.
    std::error_code ec;
    fs::create_hard_link(KM_RELAUNCH_PROBE, folder / "kelvors-mods", ec);
    if (ec) fs::copy_file(KM_RELAUNCH_PROBE, folder / "kelvors-mods");
    fs::permissions(folder / "kelvors-mods", fs::perms(0755));
    if (marked) write_install_marker(folder);
    return folder / "kelvors-mods";
  }
  // The probe installed under `lib` as the install step lays it out: the build folder
  // kelvors-mods-0.1.23 and the install path kelvors-mods, a link to it. Answers the program
  // through the install path.
  static fs::path install_linked_probe(const fs::path& lib) {
    install_probe(lib / "kelvors-mods-0.1.23");
    fs::create_directory_symlink("kelvors-mods-0.1.23", lib / "kelvors-mods");
    return lib / "kelvors-mods" / "kelvors-mods";
  }
  // One case's own folder, `name` under the test's: the probe installed under lib/ as the install
  // step lays it out, a home folder, the log of the programs the case starts, the archive of the
  // update and the command a player starts, <prefix>/bin/kelvors-mods, a link to the program behind
  // the install path.
  struct ProbeCase {
    fs::path root;
    fs::path lib;
    fs::path home;
    fs::path log;
    fs::path program;  // through the install path
    fs::path archive;
    fs::path command;
  };
  ProbeCase probe_case(const std::string& name, const std::string& new_program = kNewProgram) {
    ProbeCase probe;
    probe.root = tmp_.path() / name;
    probe.lib = probe.root / "lib";
    probe.home = probe.root / "home";
    probe.log = probe.root / "program.log";
    fs::create_directories(probe.home);
    probe.program = install_linked_probe(probe.lib);
    probe.archive = probe.root / "update.tar.gz";
    write_whole_file(probe.archive, make_tar_gz(new_build(new_program)));
    fs::create_directories(probe.root / "bin");
    fs::create_symlink("../lib/kelvors-mods/kelvors-mods", probe.root / "bin" / "kelvors-mods");
    probe.command = probe.root / "bin" / "kelvors-mods";
    return probe;
  }
  fs::path write_archive(const std::vector<TarEntry>& entries, const fs::path& path = {}) {
    const fs::path target = path.empty() ? tmp_.path() / "update.tar.gz" : path;
    write_whole_file(target, make_tar_gz(entries));
    return target;
  }
  static std::vector<TarEntry> new_build(const std::string& program) {
    return {tar_folder("kelvors-mods-0.1.24/"), tar_file("kelvors-mods-0.1.24/kelvors-mods", program, 0755),
            tar_marker("kelvors-mods-0.1.24/")};
  }
  // What the probe writes when it starts again: its arguments and the build folder it runs from.
  static std::string old_started(const fs::path& program) {
    return program.string() + "\n--automation\ntwo words\nbuild " +
           fs::canonical(program).parent_path().filename().string() + "\n";
  }

  TempDir tmp_;
  fs::path home_;
  fs::path log_;
};

TEST_F(AppRelaunch, TheNewBuildRunsFromItsOwnFolderAndIsProvenOnlyByACleanQuitAfterItsTrial) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> left;  // beside the install path once it has ended
  };
  const std::vector<Case> cases = {
      {"a build that quits cleanly after its trial", kProvingProgram, kNewAlone},
      // A quit during the trial proves nothing: the build stays on trial, the previous one beside it.
      {"a build that quits cleanly during its trial", kNewProgram, kOnTrial},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const ProbeCase probe = probe_case("case" + std::to_string(++n), c.program);

    const int status = run_program(probe.program, probe.home, probe.archive, probe.log, {kShortTrial});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_whole_file(probe.log);
    ASSERT_TRUE(wait_for_every_process(std::chrono::seconds(60))) << read_whole_file(probe.log);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);

    // Started from its own folder with the same arguments, after the exit handling; the previous
    // build was still there while the new one started.
    EXPECT_EQ(read_whole_file(probe.home / "proof"), (probe.lib / "kelvors-mods-0.1.24" / "kelvors-mods").string() +
                                                         "\n--automation\ntwo words\nmarker absent\n");
    EXPECT_EQ(read_whole_file(probe.home / "beside-at-start"),
              "kelvors-mods\nkelvors-mods-0.1.23\nkelvors-mods-0.1.24\n");
    // Once it said that it started, the install path leads to it; the temporary folder is gone.
    EXPECT_EQ(names_in(probe.lib), c.left);
    EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), "kelvors-mods-0.1.24");
    EXPECT_EQ(read_whole_file(probe.lib / "kelvors-mods" / "kelvors-mods"), c.program);
    if (c.left == kOnTrial) {
      EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods.previous"), "kelvors-mods-0.1.23");
    }
    EXPECT_EQ(update_try_record(probe.home), "");
    EXPECT_EQ(read_whole_file(probe.log), "");
  }
}

// New builds that the kernel starts but that do not show that they work: one that ends at once, as a
// script for /bin/false or a program whose shared library the loader cannot find; one that says
// nothing and runs on; one whose page loads but whose window is never shown; one whose dispatcher
// fails the page's first command, and one whose dispatcher fails a later one (the real start-up and
// dispatcher, with a command this build does not know); one that says its page is up and crashes at
// once, and one that crashes 2 s later. Each is stopped (the probe's process is the test's child,
// so its end is seen), the install path leads to the previous build, which starts, nothing is left
// beside it, and the record the page reads says what happened.
TEST_F(AppRelaunch, NewBuildsThatDoNotShowThatTheyWorkAreRemovedAndThePreviousOneStarts) {
  struct Case {
    const char* what;
    std::string program;
    std::function<bool(int)> ended_as;  // the new build's end, from the wait status
    std::string reason;
    // The time it has to say so: the shipped minute for those that end by themselves, so that a
    // loaded machine cannot turn their end into silence.
    int start_limit_ms = 60'000;
  };
  const auto crashed = [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGSEGV; };
  // Stopped with SIGTERM, the probe quits as the program does.
  const auto quit = [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 0; };
  const std::string probe = "exec env KM_PROBE_FIRST_COMMAND=game_info ";
  const std::string in_probe = " '" + std::string(KM_RELAUNCH_PROBE) + "' \"$@\"\n";
  const std::vector<Case> cases = {
      {"a script for /bin/false", "#!/bin/false\n", [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 1; },
       "it ended before its page had loaded"},
      {"a program that needs a shared library the system lacks", read_whole_file(KM_NEEDS_VANISHING_LIBRARY),
       [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 127; }, "it ended before its page had loaded"},
      {"a program that says nothing and runs on", "#!/bin/sh\nexec sleep 600\n",
       [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM; }, "its page had not loaded within 3 s", 3000},
      {"a build whose page loads but whose window is never shown",
       "#!/bin/sh\n" + probe + "KM_PROBE_WINDOW=hidden" + in_probe, quit, "its window was not shown within 3 s", 3000},
      {"a build whose first page command fails",
       "#!/bin/sh\nexec env KM_PROBE_FIRST_COMMAND=no_such_command" + in_probe, quit,
       "a command its page sent could not be run"},
      {"a build whose page commands after the first fail",
       "#!/bin/sh\n" + probe + "KM_PROBE_MORE_COMMANDS=bug_status,no_such_command" + in_probe, quit,
       "a command its page sent could not be run"},
      {"a build that says its page is up and crashes at once", new_build_saying("started\\n", "kill -SEGV $$"), crashed,
       "it ended within 20 s of showing its page"},
      {"a build that crashes 2 s after its page is up", new_build_saying("started\\n", "sleep 2; kill -SEGV $$"),
       crashed, "it ended within 20 s of showing its page"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProbeCase probe = probe_case("case" + std::to_string(++n), c.program);
    const auto before = fingerprint_tree(probe.lib);

    const int status = run_program(probe.program, probe.home, probe.archive, probe.log,
                                   {"KM_RELAUNCH_START_LIMIT_MS=" + std::to_string(c.start_limit_ms)});
    EXPECT_TRUE(c.ended_as(status)) << status << "\n" << read_whole_file(probe.log);

    ASSERT_TRUE(wait_until([&] { return fs::exists(probe.home / "old-started"); })) << read_whole_file(probe.log);
    ASSERT_TRUE(wait_for_processes_of(probe.home)) << read_whole_file(probe.log);
    EXPECT_EQ(read_whole_file(probe.home / "old-started"), old_started(probe.program));
    EXPECT_EQ(fingerprint_tree(probe.lib), before);
    EXPECT_EQ(names_in(probe.lib), kPreviousAlone);
    const std::string line = "The new build could not be started (" + c.reason +
                             "). The previous build is started in its place, and the update will be offered again.\n";
    EXPECT_NE(read_whole_file(probe.log).find(line), std::string::npos) << read_whole_file(probe.log);
    EXPECT_EQ(update_try_record(probe.home), failed_try(c.reason));
  }
}

// The player closes the new build's window before its page is up: it quits cleanly, and that is
// honoured. No build is started in its place; the install path stays on the previous build, which
// <prefix>/bin/kelvors-mods starts and whose start removes the new build; the record says so.
TEST_F(AppRelaunch, ANewBuildClosedBeforeItsPageIsUpStartsNothingInItsPlace) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const ProbeCase probe = probe_case("closed", new_build_saying("quit\\n", "exit 0"));
  const auto previous_build = fingerprint_tree(probe.lib / "kelvors-mods-0.1.23");

  const int status = run_program(probe.program, probe.home, probe.archive, probe.log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(probe.log);
  ASSERT_TRUE(wait_for_every_process(std::chrono::seconds(60))) << read_whole_file(probe.log);
  EXPECT_FALSE(fs::exists(probe.home / "old-started")) << read_whole_file(probe.log);
  EXPECT_EQ(read_whole_file(probe.log).find("The new build could not be started"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), "kelvors-mods-0.1.23");
  EXPECT_EQ(update_try_record(probe.home),
            "closed\n0.1.24\n0.1.23\nits window was closed before its page had loaded\n");

  const int again = run_program(probe.command, probe.home, {}, probe.log);
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again << "\n" << read_whole_file(probe.log);
  EXPECT_EQ(read_whole_file(probe.home / "old-started"), old_started(probe.command));
  EXPECT_EQ(fingerprint_tree(probe.lib / "kelvors-mods-0.1.23"), previous_build);
  EXPECT_EQ(names_in(probe.lib), kPreviousAlone);
  ASSERT_TRUE(wait_for_every_process(std::chrono::seconds(60)));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
// Where the update may not go ahead, the player's folder keeps every byte, the answer says why,
// and the old build still starts.
TEST_F(AppRelaunch, RefusedUpdatesLeaveTheFolderAndTheOldBuildAsTheyWere) {
  enum class Layout { Plain, EarlierInstallFolder, Linked };
  struct Case {
    const char* what;
    fs::path folder;  // the program's folder, or the lib folder of a linked install
    Layout layout;
    std::vector<TarEntry> archive;
    std::string error;
    bool read_only_parent = false;
  };
  const fs::path bin = tmp_.path() / "a" / ".local" / "bin";
  const fs::path earlier = tmp_.path() / "e" / "lib" / "kelvors-mods";
  const fs::path installed = tmp_.path() / "b" / "lib";
  const fs::path locked = tmp_.path() / "c" / "lib";
  const std::vector<TarEntry> good = new_build("#!/bin/sh\nexit 0\n");
  std::vector<Case> cases = {
      {"the program in ~/.local/bin beside the user's own files", bin, Layout::Plain, good,
       "Failed to move the new app into place: the program is not in an install folder of its own (" + bin.string() +
           " holds no kelvors-mods.install); it would have to be in the folder the install step makes, "
           "<prefix>/lib/kelvors-mods/ (cmake --install <build folder> --prefix <prefix>)"},
      {"an install folder as an earlier install step made it, not a link", earlier, Layout::EarlierInstallFolder, good,
       "Failed to move the new app into place: the install path " + earlier.string() +
           " is not the link to a versioned folder beside it that the install step makes; install the program once "
           "more (cmake --install <build folder> --prefix <prefix>)"},
      {"a new build whose program may not be run",
       installed,
       Layout::Linked,
       {tar_folder("kelvors-mods-0.1.24/"), tar_file("kelvors-mods-0.1.24/kelvors-mods", "#!/bin/sh\nexit 0\n", 0644),
        tar_marker("kelvors-mods-0.1.24/")},
       "the update archive's kelvors-mods is not an executable file"},
  };
  // The link chain: sub/l2 is the top folder, so x lies two folders above it.
  const fs::path chained = tmp_.path() / "d" / "lib";
  std::vector<TarEntry> chain = good;
  chain.push_back(tar_folder("kelvors-mods-0.1.24/sub/"));
  chain.push_back(tar_symlink("kelvors-mods-0.1.24/sub/l2", ".."));
  chain.push_back(tar_symlink("kelvors-mods-0.1.24/x", "sub/l2/sub/l2/../.."));
  cases.push_back({"a new build with a link that leads out through a chain of links", chained, Layout::Linked, chain,
                   "the update archive holds an entry that is not allowed: kelvors-mods-0.1.24/x"});
  if (::geteuid() != 0) {
    cases.push_back({"an install path whose folder cannot be written", locked, Layout::Linked, good,
                     "Failed to move the new app into place: the folder " + locked.string() +
                         " cannot be written (Permission denied (os error 13)); update the program as the user who "
                         "installed it, or install it once more into a folder you can write.",
                     true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path top = c.layout == Layout::Linked ? c.folder.parent_path() : c.folder.parent_path().parent_path();
    const fs::path home = tmp_.path() / ("home-" + top.filename().string());
    fs::create_directories(home);
    fs::path program;
    if (c.layout == Layout::Linked) {
      program = install_linked_probe(c.folder);
    } else {
      program = install_probe(c.folder, c.layout == Layout::EarlierInstallFolder);
    }
    if (c.layout == Layout::Plain) {
      write_whole_file(c.folder / "mytool", "#!/bin/sh\necho mine\n");
      fs::permissions(c.folder / "mytool", fs::perms(0755));
      write_whole_file(c.folder / "backup-script.sh", "rsync -a ~/ /mnt/backup/\n");
      write_whole_file(c.folder / "notes.txt", "call the dentist\n");
    }
    const fs::path archive = write_archive(c.archive, top / "update.tar.gz");
    const auto before = fingerprint_tree(top);
    const fs::path writable = c.layout == Layout::Linked ? c.folder : c.folder.parent_path();
    if (c.read_only_parent) fs::permissions(writable, fs::perms(0555));

    int status = run_program(program, home, archive, log_);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 4) << read_whole_file(log_);
    EXPECT_EQ(read_whole_file(home / "install-error"), c.error);
    if (c.read_only_parent) fs::permissions(writable, fs::perms(0755));
    EXPECT_EQ(fingerprint_tree(top), before);

    status = run_program(program, home, {}, log_);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_whole_file(log_);
    EXPECT_EQ(read_whole_file(home / "old-started"), old_started(program));
  }
}

// A new build that passes every check but whose exec fails all the same (not a program the system
// can start) is removed, and the relaunch starts the previous build through the install path.
TEST_F(AppRelaunch, ANewBuildThatCannotBeExecutedIsRemovedAndThePreviousOneStarts) {
  const fs::path lib = tmp_.path() / "lib";
  const fs::path program = install_linked_probe(lib);
  const auto before = fingerprint_tree(lib);
  const fs::path archive = write_archive(new_build("not a program\n"));

  const int status = run_program(program, home_, archive, log_);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_whole_file(log_);
  EXPECT_EQ(read_whole_file(home_ / "old-started"), old_started(program));
  EXPECT_EQ(fingerprint_tree(lib), before);
  EXPECT_NE(
      read_whole_file(log_).find("The new build could not be started (Exec format error (os error 8)). The "
                                 "previous build is started in its place, and the update will be offered again.\n"),
      std::string::npos)
      << read_whole_file(log_);
}

// A full disk at any change inside the update's temporary folder (each file, folder and link the
// unpack makes, each write, the move of the new build out of it, the new link) fails the install
// with one whole sentence that names the folder, and leaves every byte as it was.
TEST_F(AppRelaunch, AFullDiskAtAnyStepOfTheInstallSaysSoAndChangesNothing) {
  std::vector<TarEntry> entries = new_build(kProvingProgram);
  entries.push_back(tar_folder("kelvors-mods-0.1.24/share/"));
  entries.push_back(tar_file("kelvors-mods-0.1.24/share/notes.txt", std::string(70'000, 'n')));
  entries.push_back(tar_symlink("kelvors-mods-0.1.24/share/current", "notes.txt"));
  int points = 0;
  int passed = 0;
  for (int at = 1;; ++at) {
    ASSERT_LT(at, 100) << "the install never went through";
    SCOPED_TRACE("the disk full at change " + std::to_string(at));
    const ProbeCase probe = probe_case("d" + std::to_string(at));
    const auto before = fingerprint_tree(probe.lib);
    const fs::path archive = write_archive(entries, probe.root / "update.tar.gz");

    const int status = run_program(
        probe.program, probe.home, archive, probe.log,
        {"LD_PRELOAD=" + std::string(KM_NO_SPACE_SHIM), "KM_NO_SPACE_AT=" + std::to_string(at), kShortTrial});
    if (!fs::exists(probe.home / "no-space-hit")) {
      // Past the last change: the install went through, and the new build proved itself.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(probe.log);
      EXPECT_TRUE(wait_until([&] { return names_in(probe.lib) == kNewAlone; }))
          << ::testing::PrintToString(names_in(probe.lib));
      break;
    }
    ++points;
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status << "\n" << read_whole_file(probe.log);
    EXPECT_EQ(read_whole_file(probe.home / "install-error"),
              "Failed to move the new app into place: the disk that holds " + probe.lib.string() +
                  " is full; free some space on it and try the update again.");
    EXPECT_EQ(fingerprint_tree(probe.lib), before);
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failures_before)
      ++passed;
  }
  EXPECT_GE(points, 5);
  std::printf("full-disk points with the disk-full text and nothing changed: %d of %d\n", passed, points);
}

// Waits until every process of the test's (its children, and the orphans it reaps as their
// Waits until every process of the test's (its children, and the orphans it reaps as their
// subreaper) has ended; false when one still runs after `limit`.
bool wait_for_every_process(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended < 0 && errno == ECHILD) return true;
    if (ended > 0) continue;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// `base` with the entries of `over` in place of those of the same names (and first).
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& over) {
  for (const std::string& entry : over) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(base, [&name](const std::string& e) { return e.starts_with(name); });
  }
  base.insert(base.begin(), over.begin(), over.end());
  return base;
}

// A kill point of the watcher: before its step `step`, it kills itself ("watcher"), the build it
// watches ("new") or both.
std::string kill_at(WatcherStep step, const char* who) {
  return "KM_RELAUNCH_WATCHER_KILL=" + std::to_string(static_cast<int>(step)) + ":" + who;
}
std::string kill_at(TrialStartStep step) { return "KM_TRIAL_START_KILL=" + std::to_string(static_cast<int>(step)); }

// Starts `program` in the home of `probe` with `env` (and the update's archive when `update`),
// waits for it and then for every process of that home (the watchers, and the builds they start);
// answers its wait status, or -1 when something still ran after two minutes (the case then fails).
int run_in_home(ProcessReaper& reaper, const fs::path& program, const fs::path& home, const fs::path& log,
                const std::vector<std::string>& env) {
  const pid_t child = start_with_home(program, home, log, env);
  if (child <= 0) {
    ADD_FAILURE() << "could not start " << program;
    return -1;
  }
  const std::optional<int> status = reaper.wait_for(child, std::chrono::seconds(120));
  if (!status) ::kill(child, SIGKILL);
  if (!wait_for_processes_of(home, std::chrono::seconds(120))) {
    ADD_FAILURE() << "processes of " << home << " still run\n" << read_whole_file(log);
    for (const pid_t pid : processes_of(home)) ::kill(pid, SIGKILL);
    return -1;
  }
  return status.value_or(-1);
}

// The names beside the install path but an update's temporary folder, which a watcher holds while
// it runs and which the next start removes after it.
std::vector<std::string> builds_in(const fs::path& lib) {
  std::vector<std::string> names = names_in(lib);
  std::erase_if(names, [](const std::string& name) { return name.starts_with(".kelvors-mods.update-"); });
  return names;
}

// The lines of $HOME/watcher-steps that say a watcher began: one per watcher started in `home`.
size_t watchers_started(const fs::path& home) {
  const std::string steps = read_whole_file(home / "watcher-steps");
  const std::string line = step_line(WatcherStep::Waiting);
  size_t count = 0;
  for (size_t at = 0; (at = steps.find(line, at)) != std::string::npos; at += line.size())
    if (at % line.size() == 0) ++count;
  return count;
}

// What the probe as the new build, and the start that judges it, are told in every case below: the
// new build is the probe itself, its trial is short, and after its trial it quits cleanly.
const std::string kProbeAsNewBuild = "KM_RELAUNCH_NEW_PROGRAM=" + std::string(KM_RELAUNCH_PROBE);
const std::vector<std::string> kProvesItself = {kShortTrial, "KM_PROBE_THEN=quit-after-trial"};
const std::string kQuitAtOnce = "KM_PROBE_THEN=quit-after:0";
const std::string kLongTrial = "KM_RELAUNCH_TRIAL_MS=60000";

// The probe as the new build, with the real start-up, setup, run marker and quit: a build on trial
// is judged at each start until it has ended one session cleanly after its trial. Each row is the
// update's start and the starts through <prefix>/bin after it; then one more start runs the build
// behind the install path. A build that proves itself is kept alone, and its later starts start no
// watcher; one that fails, during the trial of a later start, after its trial or at a power cut
// (the build and its watcher killed at once: its next start finds the run marker of a start that
// did not quit), is removed, the previous build is back and runs, nothing tries the new build again
// by itself, and the record the page reads says what happened.
TEST_F(AppRelaunch, ABuildOnTrialIsJudgedAtEachStartUntilItHasProvenItself) {
  struct Row {
    const char* what;
    std::vector<std::vector<std::string>> starts;  // the update's start, then starts through <prefix>/bin
    bool kept;
    std::string record;     // a pattern of the record the page reads at the end; empty: none
    bool previous_started;  // the previous build ran during those starts, in the new one's place
  };
  const std::string last_run = "failed\n0\\.1\\.24\n0\\.1\\.23\nit ended unexpectedly the last time it ran\n";
  const std::vector<Row> rows = {
      {"a build that quits cleanly after its first trial", {{}}, true, "", false},
      {"a build that crashes 1.3 s after it started, after its trial",
       {{"KM_PROBE_THEN=crash-after:1300"}},
       false,
       "failed\n0\\.1\\.24\n0\\.1\\.23\nit ended unexpectedly [1-9] s after it had started\n",
       false},
      {"a build whose dispatcher fails a command after its trial",
       {{"KM_PROBE_THEN=fail-after-trial"}},
       false,
       "failed\n0\\.1\\.24\n0\\.1\\.23\na command its page sent could not be run\n",
       false},
      {"a quit during the first trial, then a crash during the next start's trial",
       {{kQuitAtOnce, kLongTrial}, {"KM_PROBE_THEN=crash-after:200", kLongTrial}},
       false,
       "failed\n0\\.1\\.24\n0\\.1\\.23\nit ended within 60 s of showing its page\n",
       true},
      {"a quit during the first trial, then a clean quit after the next start's trial",
       {{kQuitAtOnce, kLongTrial}, {}},
       true,
       "",
       false},
      {"a power cut after the first trial",
       {{"KM_PROBE_THEN=wait", kill_at(WatcherStep::TrialPassed, "both")}, {}},
       false,
       last_run,
       true},
      {"a quit during the first trial, then a power cut during the next start's trial",
       {{kQuitAtOnce, kLongTrial}, {"KM_PROBE_THEN=wait", kill_at(WatcherStep::OnTrial, "both")}, {}},
       false,
       last_run,
       true},
  };
  ProcessReaper reaper;
  std::atomic<int> n{0};
  run_side_by_side<Row>(rows, [&](const Row& row) {
    SCOPED_TRACE(row.what);
    const ProbeCase probe = probe_case("row" + std::to_string(++n));
    const auto previous_build = fingerprint_tree(probe.lib / "kelvors-mods-0.1.23");
    for (size_t i = 0; i < row.starts.size(); ++i) {
      std::vector<std::string> env = with(kProvesItself, row.starts[i]);
      if (i == 0) env = with(env, {"KM_RELAUNCH_ARCHIVE=" + probe.archive.string(), kProbeAsNewBuild});
      run_in_home(reaper, i == 0 ? probe.program : probe.command, probe.home, probe.log, env);
    }
    const std::vector<std::string>& left = row.kept ? kNewAlone : kPreviousAlone;
    EXPECT_EQ(names_in(probe.lib), left) << read_whole_file(probe.log);
    EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), left[1]);
    const std::string record = update_try_record(probe.home);
    if (row.record.empty()) {
      EXPECT_EQ(record, "");
    } else {
      EXPECT_TRUE(std::regex_match(record, std::regex(row.record))) << record;
    }
    EXPECT_EQ(fs::exists(probe.home / "old-started"), row.previous_started) << read_whole_file(probe.log);
    if (row.previous_started) {
      EXPECT_EQ(read_whole_file(probe.home / "old-started"), old_started(probe.command));
    }

    // One more start runs the build behind the install path: a kept build without a watcher, and
    // after a roll-back the previous build, whole, without another try of the new one.
    fs::remove(probe.home / "old-started");
    const std::string ran = read_whole_file(probe.home / "new-build-ran");
    const size_t watchers = watchers_started(probe.home);
    const int status = run_in_home(reaper, probe.command, probe.home, probe.log, kProvesItself);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(probe.log);
    EXPECT_EQ(watchers_started(probe.home), watchers);
    EXPECT_EQ(names_in(probe.lib), left);
    if (row.kept) {
      EXPECT_EQ(read_whole_file(probe.home / "new-build-ran"), ran + "kelvors-mods-0.1.24\n");
    } else {
      EXPECT_EQ(read_whole_file(probe.home / "new-build-ran"), ran);
      EXPECT_EQ(read_whole_file(probe.home / "old-started"), old_started(probe.command));
      EXPECT_EQ(fingerprint_tree(probe.lib / "kelvors-mods-0.1.23"), previous_build);
    }
  });
}

// The watcher keeps none of the descriptors it inherited from the previous build (which holds
// one here, as it holds its connections to its web processes): while it watches, the last writer
// of that pipe is gone. It ends on SIGTERM, SIGINT and SIGHUP (a logout), leaving the new build on
// trial with the previous build beside it, and the build's next start goes on judging it.
TEST_F(AppRelaunch, TheWatcherKeepsNoneOfThePreviousBuildsDescriptorsAndEndsOnQuitSignals) {
  ProcessReaper reaper;
  run_side_by_side<int>({SIGTERM, SIGINT, SIGHUP}, [&](const int sig) {
    SCOPED_TRACE(::strsignal(sig));
    const ProbeCase probe = probe_case(std::string("signal-") + std::to_string(sig));
    int held[2];
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    const std::vector<std::string> env =
        with(kProvesItself, {"KM_RELAUNCH_ARCHIVE=" + probe.archive.string(), kProbeAsNewBuild, "KM_PROBE_THEN=wait",
                             "KM_RELAUNCH_HOLD_FD=" + std::to_string(held[1])});
    const pid_t child = start_with_home(probe.program, probe.home, probe.log, env, nullptr, held[1]);
    ::close(held[1]);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_until([&] {
      return read_whole_file(probe.home / "watcher-steps").find(step_line(WatcherStep::TrialPassed)) !=
             std::string::npos;
    })) << read_whole_file(probe.log);
    const pid_t watcher = std::atoi(read_whole_file(probe.home / "watcher-pid").c_str());
    ASSERT_GT(watcher, 0);
    EXPECT_FALSE(reaper.ended(watcher).has_value());
    // Every writer of the held pipe has closed it: the previous build at its exec, the watcher as
    // it began.
    struct pollfd ended = {held[0], POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 10'000), 1);
    char byte = 0;
    EXPECT_EQ(::read(held[0], &byte, 1), 0);
    ::close(held[0]);
    EXPECT_EQ(builds_in(probe.lib), kOnTrial);

    ASSERT_EQ(::kill(watcher, sig), 0);
    const std::optional<int> status = reaper.wait_for(watcher);
    ASSERT_TRUE(status.has_value()) << "the watcher lived through the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status;
    // The new build goes on; closed like a player closes it, it stays on trial.
    EXPECT_FALSE(reaper.ended(child).has_value());
    ::kill(child, SIGTERM);
    const std::optional<int> end = reaper.wait_for(child);
    EXPECT_TRUE(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << end.value_or(-1);
    ASSERT_TRUE(wait_for_processes_of(probe.home));
    EXPECT_EQ(builds_in(probe.lib), kOnTrial);
    EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), "kelvors-mods-0.1.24");
    EXPECT_EQ(update_try_record(probe.home), "");

    // Its next start judges it again: it quits cleanly after its trial, and it is kept.
    const size_t watchers = watchers_started(probe.home);
    run_in_home(reaper, probe.command, probe.home, probe.log, kProvesItself);
    EXPECT_EQ(watchers_started(probe.home), watchers + 1);
    EXPECT_EQ(names_in(probe.lib), kNewAlone) << read_whole_file(probe.log);
  });
}

// Killed at every step from the install to the end of the trial (before each file operation of the
// install and before the relaunch, with and without an atomic exchange of two paths; the watcher
// alone, the new build alone, or both at once, a power cut, before each step of the relaunch's
// watcher, of a later start's watcher and of a start that goes back to the previous build), the
// program leaves an install path that leads to the previous build, or to the new one once it has
// said that it started. The next start through <prefix>/bin (after a killed start, the one after it)
// runs a build that works: the previous build, whole, or the new one, which is then kept alone once
// it has quit cleanly after its trial; the record the page reads says what became of the update.
TEST_F(AppRelaunch, AKillAtEveryStepLeavesABuildThatWorksBehindTheLink) {
  struct Point {
    std::string what;
    std::vector<std::string> first;  // the update's start (the probe is the new build)
    std::vector<std::string> then;   // a start through <prefix>/bin before the last one; empty: none
    bool kept;                       // the new build is the one behind the install path at the end
    std::string record;              // how the record the page reads begins at the end; empty: none
    std::string new_program;         // a stand-in new build in place of the probe
  };
  std::vector<Point> points;
  for (const bool exchange : {true, false}) {
    for (int operation = 1; operation <= 3; ++operation) {
      Point point{std::string(exchange ? "with" : "without") + " an atomic exchange, killed before " +
                      (operation == 3 ? "the relaunch" : "install operation " + std::to_string(operation)),
                  {"KM_RELAUNCH_KILL_AT=" + std::to_string(operation)}};
      if (!exchange) {
        point.first.push_back("LD_PRELOAD=" + std::string(KM_NO_EXCHANGE_SHIM));
        point.first.push_back("KM_RELAUNCH_TRY_EXCHANGE=1");
      }
      points.push_back(point);
    }
  }
  const std::string failed = "failed\n0.1.24\n0.1.23\n";
  const std::string last_run = failed + "it ended unexpectedly the last time it ran\n";
  struct Kill {
    WatcherStep step;
    const char* name;
    std::vector<const char*> who;
    bool kept_after_the_watcher;  // with only the watcher killed, the new build is kept in the end
  };
  // The relaunch's watcher, for a build that proves itself.
  for (const Kill& kill : std::vector<Kill>{
           {WatcherStep::Waiting, "waiting for the word", {"watcher", "both", "new"}, false},
           {WatcherStep::OnTrial, "the trial begun", {"watcher", "both"}, false},
           {WatcherStep::PreviousKept, "the previous build's link made", {"watcher", "both"}, false},
           {WatcherStep::LinkSwitched, "the install path switched", {"watcher", "both"}, true},
           {WatcherStep::TrialPassed, "the trial passed", {"watcher", "both", "new"}, true},
           {WatcherStep::Proven, "the clean quit after the trial", {"watcher"}, true},
           {WatcherStep::PreviousLetGo, "the previous build's link removed", {"watcher"}, true},
           {WatcherStep::PreviousSetAside, "the previous build set aside", {"watcher"}, true},
       }) {
    for (const char* who : kill.who) {
      Point point{std::string(who) + " killed at the relaunch's " + kill.name, {kill_at(kill.step, who)}};
      const std::string_view killed = who;
      point.kept = kill.kept_after_the_watcher && killed == "watcher";
      // The new build killed after its switch: a power cut, found by its next start. Killed
      // before the word, the watcher sees its end; killed after its trial, the watcher leads
      // the install path back.
      if (killed != "watcher" && kill.step == WatcherStep::Waiting && killed == "new")
        point.record = failed + "it ended before its page had loaded\n";
      if (killed == "both" && kill.kept_after_the_watcher) point.record = last_run;
      if (killed == "new" && kill.step == WatcherStep::TrialPassed) point.record = failed + "it ended unexpectedly ";
      points.push_back(point);
    }
  }
  // The way back of the relaunch's watcher, after a crash during the trial and after one after it.
  for (const auto& [step, name, record] : std::vector<std::tuple<WatcherStep, const char*, std::string>>{
           {WatcherStep::NewBuildFailed, "the crash seen", last_run},
           {WatcherStep::NewBuildStopped, "the crashed build's end", last_run},
           {WatcherStep::TryRecorded, "the try recorded", failed + "it ended within 1 s of showing its page\n"},
           {WatcherStep::LinkBack, "the install path led back", failed + "it ended within 1 s of showing its page\n"},
       }) {
    points.push_back({std::string("watcher killed at ") + name + " during the trial",
                      {"KM_PROBE_THEN=crash-after:0", kill_at(step, "watcher")},
                      {},
                      false,
                      record});
  }
  for (const auto& [step, name, record] : std::vector<std::tuple<WatcherStep, const char*, std::string>>{
           {WatcherStep::NewBuildStopped, "the crashed build's end", last_run},
           {WatcherStep::TryRecorded, "the try recorded", failed + "it ended unexpectedly "},
           {WatcherStep::LinkBack, "the install path led back", failed + "it ended unexpectedly "},
           {WatcherStep::NewBuildSetAside, "the new build set aside", failed + "it ended unexpectedly "},
       }) {
    points.push_back({std::string("watcher killed at ") + name + " after the trial",
                      {"KM_PROBE_THEN=crash-after-trial", kill_at(step, "watcher")},
                      {},
                      false,
                      record});
  }
  points.push_back({"watcher killed at the close honoured",
                    {kill_at(WatcherStep::ClosedBeforeUp, "watcher")},
                    {},
                    false,
                    "",
                    new_build_saying("quit\\n", "exit 0")});
  // A start that goes back after a power cut: the watcher gone at the trial's end, the build
  // crashed after it.
  for (const auto& [step, name] : std::vector<std::pair<TrialStartStep, const char*>>{
           {TrialStartStep::Judged, "the last start judged"},
           {TrialStartStep::TryRecorded, "the try recorded"},
           {TrialStartStep::LinkBack, "the install path led back"},
       }) {
    points.push_back({std::string("the start that goes back killed at ") + name,
                      {"KM_PROBE_THEN=crash-after-trial", kill_at(WatcherStep::TrialPassed, "watcher")},
                      {kill_at(step)},
                      false,
                      last_run});
  }
  // The watcher of a later start, after a quit during the first trial.
  for (const Kill& kill : std::vector<Kill>{
           {WatcherStep::Waiting, "waiting for the word", {"watcher"}, true},
           {WatcherStep::OnTrial, "the trial begun", {"watcher", "both"}, true},
           {WatcherStep::TrialPassed, "the trial passed", {"watcher", "both"}, true},
           {WatcherStep::Proven, "the clean quit after the trial", {"watcher"}, true},
           {WatcherStep::PreviousLetGo, "the previous build's link removed", {"watcher"}, true},
           {WatcherStep::PreviousSetAside, "the previous build set aside", {"watcher"}, true},
       }) {
    for (const char* who : kill.who) {
      const bool power_cut = std::string_view(who) == "both";
      points.push_back({std::string(who) + " killed at a later start's " + kill.name,
                        {kQuitAtOnce, kLongTrial},
                        {kill_at(kill.step, who)},
                        !power_cut,
                        power_cut ? last_run : ""});
    }
  }

  ProcessReaper reaper;
  std::atomic<int> passed{0};
  std::vector<std::pair<int, Point>> numbered;
  for (const Point& point : points) numbered.emplace_back(static_cast<int>(numbered.size()) + 1, point);
  run_side_by_side<std::pair<int, Point>>(
      numbered,
      [&](const std::pair<int, Point>& entry) {
        const auto& [number, point] = entry;
        CaseChecks checks(point.what);
        const auto expect = [&checks](bool holds, const std::string& what) { checks.expect(holds, what); };
        const ProbeCase probe =
            probe_case("p" + std::to_string(number), point.new_program.empty() ? kNewProgram : point.new_program);
        const auto previous_build = fingerprint_tree(probe.lib / "kelvors-mods-0.1.23");
        std::vector<std::string> first = with(kProvesItself, {"KM_RELAUNCH_ARCHIVE=" + probe.archive.string()});
        if (point.new_program.empty()) first = with(first, {kProbeAsNewBuild});
        run_in_home(reaper, probe.program, probe.home, probe.log, with(first, point.first));
        const bool install_killed = point.first[0].starts_with("KM_RELAUNCH_KILL_AT=");
        if (install_killed) {
          expect(fs::exists(probe.home / "installed") == point.what.ends_with("the relaunch"), "the install's end");
          if (point.first.size() > 1) {
            expect(read_whole_file(probe.home / "exchange") == "22", "an exchange refused");  // EINVAL
          }
        }
        const fs::path link = fs::read_symlink(probe.lib / "kelvors-mods");
        expect(link == "kelvors-mods-0.1.23" || link == "kelvors-mods-0.1.24", "the install path: " + link.string());
        if (!point.then.empty())
          run_in_home(reaper, probe.command, probe.home, probe.log, with(kProvesItself, point.then));

        // The watcher's kill point was reached.
        std::vector<std::string> told = point.first;
        told.insert(told.end(), point.then.begin(), point.then.end());
        for (const std::string& entry : told) {
          if (!entry.starts_with("KM_RELAUNCH_WATCHER_KILL=")) continue;
          const std::string line = step_line(static_cast<WatcherStep>(std::atoi(entry.c_str() + entry.find('=') + 1)));
          const std::string steps = read_whole_file(probe.home / "watcher-steps");
          expect(steps.find(line) != std::string::npos && steps.find(line) % line.size() == 0,
                 "the watcher reached step " + line);
        }

        fs::remove(probe.home / "old-started");
        const std::string ran = read_whole_file(probe.home / "new-build-ran");
        const int status = run_in_home(reaper, probe.command, probe.home, probe.log, kProvesItself);
        expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the last start's end: " + std::to_string(status));
        const std::vector<std::string>& left = point.kept ? kNewAlone : kPreviousAlone;
        expect(names_in(probe.lib) == left,
               "beside the install path: " + ::testing::PrintToString(names_in(probe.lib)));
        expect(fs::read_symlink(probe.lib / "kelvors-mods") == left[1], "the install path at the end");
        if (point.kept) {
          expect(read_whole_file(probe.home / "new-build-ran") == ran + "kelvors-mods-0.1.24\n", "the new build ran");
        } else {
          expect(read_whole_file(probe.home / "old-started") == old_started(probe.command), "the previous build ran");
          expect(fingerprint_tree(probe.lib / "kelvors-mods-0.1.23") == previous_build, "the previous build whole");
        }
        const std::string record = update_try_record(probe.home);
        expect(point.record.empty() ? record.empty() : record.starts_with(point.record), "the record: " + record);
        if (!checks.ok()) ADD_FAILURE() << point.what << ", the log:\n" << read_whole_file(probe.log);
        if (checks.ok()) ++passed;
      },
      8);
  EXPECT_EQ(passed, static_cast<int>(points.size()));
  std::printf("kill points with a build that works behind the link: %d of %zu\n", passed.load(), points.size());
}

// A full disk at each change of a trial's records and links (the previous build's link as it is
// made and renamed into place, the record of the try as it is made, written and renamed into place,
// the install path led back), once or from then on: a build that proves itself is kept alone, one
// that crashes after its trial, seen by its watcher or by its next start after a power cut, is
// removed; the record of the try is whole or absent at every end, and a record that could not be
// written is said on standard error. The next start, on a disk with room again, runs a build that
// works, and a build that failed is never kept.
TEST_F(AppRelaunch, AFullDiskDuringATrialLeavesEveryRecordWholeOrAbsentAndABuildThatWorks) {
  struct Flow {
    std::string what;
    std::vector<std::string> first;  // the update's start
    bool judged_at_start;            // the disk is full at a start through <prefix>/bin after it
    bool kept;
    std::string record;  // the pattern of the record when it is there
    bool stays;          // the disk stays full from the change on
  };
  const std::string failed = "failed\n0\\.1\\.24\n0\\.1\\.23\n";
  std::vector<Flow> flows;
  for (const bool stays : {false, true}) {
    const std::string how = stays ? ", the disk full from then on" : ", the disk full at one change";
    flows.push_back({"a build that proves itself" + how, {}, false, true, "", stays});
    // Its watcher records its end; should neither the record nor the way back be written, its next
    // start finds the run marker it left.
    flows.push_back({"a build that crashes after its trial" + how,
                     {"KM_PROBE_THEN=crash-after-trial"},
                     false,
                     false,
                     failed + "it ended unexpectedly (the last time it ran|[0-9]+ s after it had started)\n",
                     stays});
    flows.push_back({"a start after a power cut" + how,
                     {"KM_PROBE_THEN=crash-after-trial", kill_at(WatcherStep::TrialPassed, "watcher")},
                     true,
                     false,
                     failed + "it ended unexpectedly (the last time it ran|[0-9]+ s after it had started)\n",
                     stays});
  }
  const std::string places = "KM_NO_SPACE_IN=/previous:/kelvors-mods.previous:/update-try.txt";
  ProcessReaper reaper;
  std::mutex counts_mutex;
  std::vector<std::string> counts;
  std::atomic<int> n{0};
  run_side_by_side<Flow>(flows, [&](const Flow& flow) {
    int points = 0;
    int passed = 0;
    for (int at = 1;; ++at) {
      if (at == 30) {
        ADD_FAILURE() << flow.what << ": the trial never went through";
        break;
      }
      CaseChecks checks(flow.what + ", the disk full at change " + std::to_string(at));
      const ProbeCase probe = probe_case("f" + std::to_string(++n));
      const auto previous_build = fingerprint_tree(probe.lib / "kelvors-mods-0.1.23");
      std::vector<std::string> full = {"LD_PRELOAD=" + std::string(KM_NO_SPACE_SHIM),
                                       "KM_NO_SPACE_AT=" + std::to_string(at), places};
      if (flow.stays) full.push_back("KM_NO_SPACE_STAYS=1");
      std::vector<std::string> first =
          with(with(kProvesItself, flow.first), {"KM_RELAUNCH_ARCHIVE=" + probe.archive.string(), kProbeAsNewBuild});
      if (!flow.judged_at_start) first = with(first, full);
      run_in_home(reaper, probe.program, probe.home, probe.log, first);
      if (flow.judged_at_start) {
        checks.expect(builds_in(probe.lib) == kOnTrial, "on trial after the power cut");
        run_in_home(reaper, probe.command, probe.home, probe.log, with(kProvesItself, full));
      }
      const bool hit = fs::exists(probe.home / "no-space-hit");
      // The record is whole or absent, and nothing half-made of it is left.
      const auto whole_or_absent = [&](const char* when) {
        const std::string record = update_try_record(probe.home);
        checks.expect(record.empty() || (!flow.record.empty() && std::regex_match(record, std::regex(flow.record))),
                      std::string(when) + ", the record: " + record);
        const std::vector<std::string> data = names_in(testing::home_data_dir(probe.home));
        checks.expect(std::find(data.begin(), data.end(), std::string(kUpdateTryRecord) + ".new") == data.end(),
                      std::string(when) + ", a half-made record is left");
        return record;
      };
      if (whole_or_absent("after the full disk").empty() && hit && !flow.kept) {
        checks.expect(read_whole_file(probe.log).find("The record of the update's try could not be written: No space "
                                                      "left on device (os error 28)\n") != std::string::npos,
                      "the record's failure said");
      }

      // With room on the disk again, the next start runs a build that works; a failed build, should
      // it be started once more, crashes after its trial again and is led back.
      fs::remove(probe.home / "old-started");
      run_in_home(
          reaper, probe.command, probe.home, probe.log,
          with(kProvesItself, {flow.kept ? "KM_PROBE_THEN=quit-after-trial" : "KM_PROBE_THEN=crash-after-trial"}));
      const std::string record = whole_or_absent("after the next start");
      if (!flow.kept) {
        checks.expect(fs::exists(probe.home / "old-started") || !record.empty(), "what ran last");
        checks.expect(fingerprint_tree(probe.lib / "kelvors-mods-0.1.23") == previous_build,
                      "the previous build whole");
      }
      checks.expect(names_in(probe.lib) == (flow.kept ? kNewAlone : kPreviousAlone),
                    "beside the install path: " + ::testing::PrintToString(names_in(probe.lib)));
      if (!checks.ok()) ADD_FAILURE() << "the log:\n" << read_whole_file(probe.log);
      if (!hit) break;  // past the last change
      ++points;
      if (checks.ok()) ++passed;
    }
    EXPECT_GE(points, flow.judged_at_start ? 4 : 2) << flow.what;
    std::lock_guard lock(counts_mutex);
    counts.push_back(flow.what + ": " + std::to_string(passed) + " of " + std::to_string(points));
  });
  std::sort(counts.begin(), counts.end());
  for (const std::string& count : counts) std::printf("full-disk points of a trial, %s\n", count.c_str());
}
TEST_F(AppRelaunch, TheStartedChannelIsOnlyAPipeAboveStandardError) {
  struct Case {
    const char* what;
    std::string value;
    int at;     // where the test puts its end (-1: nothing)
    bool pipe;  // a pipe's writing end there, else a file
    bool word_expected;
  };
  const std::vector<Case> cases = {
      {"a pipe on descriptor 7", "7", 7, true, true},   {"standard input, a pipe", "0", 0, true, false},
      {"standard output, a pipe", "1", 1, true, false}, {"standard error, a pipe", "2", 2, true, false},
      {"a file on descriptor 7", "7", 7, false, false}, {"no number", "seven", -1, true, false},
  };
  const fs::path program = install_linked_probe(tmp_.path() / "lib");
  write_whole_file(home_ / "probe-ran", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(home_ / "child-channel");
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    const fs::path file = tmp_.path() / "channel-file";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ends[0]);
      int end = ends[1];
      if (!c.pipe) end = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (c.at == 0) {
        // Standard input as a pipe: its reading end, as a shell's `|` gives it.
        int in[2];
        if (::pipe(in) != 0) ::_exit(126);
        ::dup2(in[0], 0);
      }
      if (c.at > 0) ::dup2(end, c.at);
      if (c.at != 1) ::dup2(::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 1);
      if (c.at != 2) ::dup2(::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 2);
      if (end != c.at) ::close(end);
      const std::string home = "HOME=" + home_.string();
      const std::string variable = "KELVORS_MODS_STARTED_FD=" + c.value;
      const char* envp[] = {home.c_str(), "PATH=/usr/bin:/bin", variable.c_str(), nullptr};
      const char* argv[] = {program.c_str(), nullptr};
      ::execve(program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    ::close(ends[1]);
    const std::string heard = read_until_closed(ends[0]);
    const int status = wait_for(child, std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(log_);
    if (c.word_expected) {
      EXPECT_EQ(heard, "started\nquit\n");
    } else {
      EXPECT_EQ(heard.find("started"), std::string::npos) << heard;
    }
    if (!c.pipe) {
      EXPECT_EQ(read_whole_file(file), "");
    }
    // A program it starts sees neither the variable nor the descriptor.
    const std::string channel = read_whole_file(home_ / "child-channel");
    EXPECT_TRUE(channel.starts_with("unset\n")) << channel;
    if (c.word_expected) {
      EXPECT_EQ(channel.find("\n7\n"), std::string::npos) << channel;
    }
  }
}

// A second start while an update waits for its new build to say that it started hands over like
// any other start beside a running copy: the new build and the watcher hold the data folder's lock
// that the relaunch handed down, so the second start ends with status 0 at once, saying so, and
// removes nothing (not the new build, not the temporary folder) and writes nothing. The update then
// ends as it would have without it: the new build, which quits during its trial, stays on trial.
TEST_F(AppRelaunch, ASecondStartDuringTheUpdatesWaitHandsOverAndRemovesNothing) {
  const std::string waiting_build =
      "#!/bin/sh\n"
      ": > \"$HOME/waiting\"\n"
      "while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
      "printf 'started\\nquit\\n' > \"/proc/self/fd/$KELVORS_MODS_STARTED_FD\"\n";
  const ProbeCase probe = probe_case("wait", waiting_build);
  const pid_t first = start_program(probe.program, probe.home, probe.archive, probe.log);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(probe.home / "waiting"); })) << read_whole_file(probe.log);

  const fs::path data_dir = testing::home_data_dir(probe.home);
  const auto builds = fingerprint_tree(probe.lib);
  const auto data = fingerprint_tree(data_dir);
  ASSERT_NE(builds.find("kelvors-mods-0.1.24/kelvors-mods"), builds.end());
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    const fs::path log = probe.root / ("second-" + std::to_string(start) + ".log");
    const int status = run_program(probe.program, probe.home, {}, log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_whole_file(log), "Kelvor's Mods is already running, and its window is open.\n");
    EXPECT_EQ(fingerprint_tree(probe.lib), builds);
    EXPECT_EQ(fingerprint_tree(data_dir), data);
    EXPECT_FALSE(fs::exists(probe.home / "old-started"));
  }

  write_whole_file(probe.home / "go", "");
  const int status = wait_for(first, std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(probe.log);
  EXPECT_TRUE(wait_until([&] { return names_in(probe.lib) == kOnTrial; }))
      << ::testing::PrintToString(names_in(probe.lib));
  EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), "kelvors-mods-0.1.24");
}

#ifdef KM_WINDOW_EXECUTABLE
// The process that the run marker in the data folder of `home` names, when it runs `program`.
pid_t marked_process_running(const fs::path& home, const fs::path& program) {
  const std::string marker = read_whole_file(testing::home_data_dir(home) / "running.marker");
  const size_t at = marker.find(" pid ");
  if (at == std::string::npos) return -1;
  const pid_t pid = static_cast<pid_t>(std::atoi(marker.c_str() + at + 5));
  std::error_code ec;
  if (pid <= 0 || fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != program) return -1;
  return pid;
}

// Reads the pipe until `word` has come, every writer has closed it or `limit` has passed; answers
// what came.
std::string read_until_word_within(int fd, std::string_view word, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string heard;
  while (heard.find(word) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd readable = {fd, POLLIN, 0};
    const int n = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) break;
    heard += c;
  }
  return heard;
}

// What the real window program is told in every window case: the virtual display, no session bus
// (without one the desktop libraries would start one of their own, and an accessibility bus, that
// outlive the window), and the window program as the previous build once it starts again.
std::vector<std::string> window_env(const VirtualDisplay& display, const fs::path& root) {
  return {"DISPLAY=" + display.display(), "NO_AT_BRIDGE=1",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
          "KM_PROBE_AGAIN_AS=" + std::string(KM_WINDOW_EXECUTABLE)};
}

// <prefix>/bin/kelvors-mods, started as a player starts it, gives a window that is shown and whose
// page has loaded with every command answered, which still runs `alive` later without a command the
// dispatcher failed, and which runs `program` (the previous build's window, or the new build's).
// It is then closed like a player closes it.
void expect_a_working_window(ProcessReaper& reaper, CaseChecks& checks, const fs::path& command, const fs::path& home,
                             const fs::path& log, const std::vector<std::string>& env, const fs::path& program,
                             std::chrono::seconds alive) {
  int channel = -1;
  const pid_t window = start_with_home(command, home, log, env, &channel);
  if (!checks.expect(window > 0, "the window started")) return;
  std::string heard = read_until_word_within(channel, kStartedWord, std::chrono::seconds(90));
  checks.expect(heard == kStartedWord, "the window says it is shown with its page: " + heard);
  const auto up = std::chrono::steady_clock::now();
  bool ran = true;
  while (ran && std::chrono::steady_clock::now() - up < alive) {
    ran = !reaper.ended(window).has_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  checks.expect(ran, "the window still runs " + std::to_string(alive.count()) + " s later");
  std::error_code ec;
  checks.expect(fs::read_symlink("/proc/" + std::to_string(window) + "/exe", ec) == program,
                "the window runs " + program.string());
  ::kill(window, SIGTERM);
  heard += read_until_word_within(channel, kQuitWord, std::chrono::seconds(60));
  ::close(channel);
  // Nothing else was said: no command that its page sent failed.
  checks.expect(heard == std::string(kStartedWord) + std::string(kQuitWord), "the window's words: " + heard);
  const std::optional<int> end = reaper.wait_for(window);
  checks.expect(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 0,
                "the window's end: " + std::to_string(end.value_or(-1)));
  checks.expect(wait_for_processes_of(home), "every process of the window ended");
}

// Waits until the previous build's window, which a watcher started in place of the new build, is
// up (the run marker names it), and closes it; false when none came.
bool close_the_window_that_came_back(ProcessReaper& reaper, const fs::path& home, pid_t other_than) {
  pid_t back = -1;
  if (!wait_until([&] { return (back = marked_process_running(home, KM_WINDOW_EXECUTABLE)) > 0 && back != other_than; },
                  std::chrono::seconds(120)))
    return false;
  ::kill(back, SIGTERM);
  reaper.wait_for(back);
  return wait_for_processes_of(home);
}

// The real window program as the new build, and as the previous one once it starts again. The new
// build counts as started only once its window is shown and its page has loaded with its first
// command answered; one whose web process aborts (the program ends) or hangs (the window stays
// empty), one that crashes as soon as its page is up or 2 s later, is not, and the previous build's
// window comes back. A new build whose window is closed before its page is up is honoured: no
// window comes back. After each, <prefix>/bin/kelvors-mods starts a window whose page comes up with
// its commands answered and which still runs 8 s later, and the record the page reads says what
// became of the update. The cases run side by side.
TEST_F(AppRelaunch, AWindowBuildThatFailsBeforeItHasStartedIsRolledBack) {
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb (Debian package xvfb) could not be started";
  struct Case {
    const char* what;
    std::string faults;  // the new build's preloaded faults, as env assignments
    int start_limit_ms;
    bool closed;  // by the player, before its page was up; else rolled back
    std::string reason;
  };
  const std::string web = "LD_PRELOAD='" + std::string(KM_WEB_PROCESS_FAULT) + "' KM_WEB_PROCESS_FAULT=";
  const std::string after = "LD_PRELOAD='" + std::string(KM_AFTER_WORD_FAULT) + "' KM_AFTER_WORD_FAULT=";
  const std::vector<Case> cases = {
      {"a build whose web process aborts", web + "abort", 60'000, false, "it ended before its page had loaded"},
      // Any limit shows it here: this build never gets its page up.
      {"a build whose window stays empty", web + "hang", 8'000, false, "its page had not loaded within 8 s"},
      {"a build that crashes as soon as its page is up", after + "crash", 60'000, false,
       "it ended within 20 s of showing its page"},
      {"a build that crashes 2 s after its page is up", after + "crash-later", 60'000, false,
       "it ended within 20 s of showing its page"},
      {"a build whose window is closed before its page is up", web + "hang KM_WEB_PROCESS_HANGING=\"$HOME/hanging\"",
       60'000, true, "its window was closed before its page had loaded"},
  };
  ProcessReaper reaper;
  std::atomic<int> n{0};
  run_side_by_side<Case>(cases, [&](const Case& c) {
    CaseChecks checks(c.what);
    const ProbeCase probe = probe_case("w" + std::to_string(++n), "#!/bin/sh\nexec env " + c.faults + " '" +
                                                                      std::string(KM_WINDOW_EXECUTABLE) + "' \"$@\"\n");
    const auto previous_build = fingerprint_tree(probe.lib / "kelvors-mods-0.1.23");
    const std::vector<std::string> env = window_env(display, probe.root);
    std::vector<std::string> first = env;
    first.push_back("KM_RELAUNCH_ARCHIVE=" + probe.archive.string());
    first.push_back("KM_RELAUNCH_START_LIMIT_MS=" + std::to_string(c.start_limit_ms));
    const pid_t child = start_with_home(probe.program, probe.home, probe.log, first);
    ASSERT_GT(child, 0);
    if (!c.closed) {
      // The previous build's window comes back in the new one's place.
      checks.expect(close_the_window_that_came_back(reaper, probe.home, child), "the previous build came back");
      const std::string line = "The new build could not be started (" + c.reason +
                               "). The previous build is started in its place, and the update will be offered again.\n";
      checks.expect(read_whole_file(probe.log).find(line) != std::string::npos, "the line said");
    } else {
      // The new build's window is up (its set-up has written the marker) and its page stays empty;
      // the player closes it. Nothing comes back.
      checks.expect(wait_until([&] {
                      return marked_process_running(probe.home, KM_WINDOW_EXECUTABLE) == child &&
                             fs::exists(probe.home / "hanging");
                    }),
                    "the new build's window up with an empty page");
      ::kill(child, SIGTERM);
      const std::optional<int> status = reaper.wait_for(child);
      checks.expect(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0, "the new build's quit");
      checks.expect(wait_for_processes_of(probe.home), "every process ended");
      checks.expect(read_whole_file(probe.log).find("The new build could not be started") == std::string::npos,
                    "no line of a failure");
    }
    checks.expect(fs::read_symlink(probe.lib / "kelvors-mods") == "kelvors-mods-0.1.23", "the install path");
    checks.expect(update_try_record(probe.home) ==
                      std::string(c.closed ? "closed" : "failed") + "\n0.1.24\n0.1.23\n" + c.reason + "\n",
                  "the record: " + update_try_record(probe.home));

    expect_a_working_window(reaper, checks, probe.command, probe.home, probe.log, env, KM_WINDOW_EXECUTABLE,
                            std::chrono::seconds(8));
    checks.expect(names_in(probe.lib) == kPreviousAlone, "beside the install path");
    checks.expect(fingerprint_tree(probe.lib / "kelvors-mods-0.1.23") == previous_build, "the previous build whole");
    if (!checks.ok()) ADD_FAILURE() << c.what << ", the log:\n" << read_whole_file(probe.log);
  });
}

// The real window program, linked into the new build's folder, as the new build of an update. It is
// kept only once it has ended a session cleanly after its 20 s trial, with its window shown and the
// commands its page sent answered: then the previous build is removed. Each that fails otherwise
// is removed and the previous build is back: one that crashes 25 s after it started (after its
// trial), one closed 4 s into its trial (no proof) whose next start crashes 12 s in, one whose
// dispatcher fails every command after the first, one whose window is never shown. After each,
// <prefix>/bin/kelvors-mods (at most two starts) gives a window that is shown, answers its commands
// and still runs 40 s later, on the previous build (on the new one, once it has proven itself), and
// the record that the page's footer shows says what happened. The cases run side by side.
TEST_F(AppRelaunch, AWindowBuildIsKeptOnlyOnceItHasProvenItselfOverASession) {
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb (Debian package xvfb) could not be started";
  enum class During { EndsByItself, ComesBack, QuitAfterTrial, QuitIntoTrial };
  struct Case {
    const char* what;
    std::vector<std::string> first;  // the update's start: the new build's faults
    During during;
    std::vector<std::string> next;  // a start through <prefix>/bin after a quit during the trial
    bool kept;
    std::string record;  // a pattern
  };
  const std::string failed = "failed\n0\\.1\\.24\n0\\.1\\.23\n";
  const std::vector<Case> cases = {
      {"a build that proves itself", {}, During::QuitAfterTrial, {}, true, ""},
      {"a build that crashes 25 s after it started",
       {"KM_AFTER_WORD_FAULT=crash-after-25"},
       During::EndsByItself,
       {},
       false,
       failed + "it ended unexpectedly 2[5-7] s after it had started\n"},
      {"a build closed 4 s into its trial whose next start crashes 12 s in",
       {},
       During::QuitIntoTrial,
       {"KM_AFTER_WORD_FAULT=crash-after-12"},
       false,
       failed + "it ended within 20 s of showing its page\n"},
      {"a build whose dispatcher fails every command after the first",
       {"KM_WINDOW_FAULT=commands-fail"},
       During::ComesBack,
       {},
       false,
       failed + "a command its page sent could not be run\n"},
      {"a build whose window is never shown",
       {"KM_WINDOW_FAULT=never-shown", "KM_RELAUNCH_START_LIMIT_MS=8000"},
       During::ComesBack,
       {},
       false,
       failed + "its window was not shown within 8 s\n"},
  };
  ProcessReaper reaper;
  std::atomic<int> n{0};
  run_side_by_side<Case>(cases, [&](const Case& c) {
    CaseChecks checks(c.what);
    const ProbeCase probe = probe_case("t" + std::to_string(++n));
    const auto previous_build = fingerprint_tree(probe.lib / "kelvors-mods-0.1.23");
    // The faults are preloaded into every process, and act only in the new build's folder.
    std::vector<std::string> env = window_env(display, probe.root);
    env.push_back("LD_PRELOAD=" + std::string(KM_AFTER_WORD_FAULT) + ":" + std::string(KM_WINDOW_FAULT));
    env.push_back("KM_FAULTY_BUILD=kelvors-mods-0.1.24");
    const std::vector<std::string> first =
        with(with(env, {"KM_RELAUNCH_ARCHIVE=" + probe.archive.string(),
                        "KM_RELAUNCH_NEW_PROGRAM=" + std::string(KM_WINDOW_EXECUTABLE)}),
             c.first);
    const pid_t child = start_with_home(probe.program, probe.home, probe.log, first);
    ASSERT_GT(child, 0);
    const auto reached = [&](WatcherStep step) {
      return wait_until(
          [&] { return read_whole_file(probe.home / "watcher-steps").find(step_line(step)) != std::string::npos; },
          std::chrono::seconds(120));
    };
    switch (c.during) {
      case During::EndsByItself: {
        const std::optional<int> status = reaper.wait_for(child, std::chrono::seconds(120));
        // Its crash capture records the crash and aborts.
        checks.expect(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT,
                      "the new build's crash: " + std::to_string(status.value_or(-1)));
        checks.expect(wait_for_processes_of(probe.home), "every process ended");
        break;
      }
      case During::ComesBack:
        checks.expect(close_the_window_that_came_back(reaper, probe.home, child), "the previous build came back");
        break;
      case During::QuitAfterTrial:
      case During::QuitIntoTrial: {
        if (c.during == During::QuitAfterTrial) {
          checks.expect(reached(WatcherStep::TrialPassed), "the trial's end");
        } else {
          checks.expect(reached(WatcherStep::LinkSwitched), "the trial's start");
          std::this_thread::sleep_for(std::chrono::seconds(4));
        }
        ::kill(child, SIGTERM);
        const std::optional<int> status = reaper.wait_for(child);
        checks.expect(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0, "the new build's quit");
        checks.expect(wait_for_processes_of(probe.home), "every process ended");
        break;
      }
    }
    if (c.during == During::QuitIntoTrial) {
      // No proof: the new build stays on trial, and its next start, through <prefix>/bin, judges it.
      checks.expect(names_in(probe.lib) == kOnTrial, "on trial after the quit");
      const pid_t next = start_with_home(probe.command, probe.home, probe.log, with(env, c.next));
      checks.expect(close_the_window_that_came_back(reaper, probe.home, next), "the previous build came back");
    }
    const std::string record = update_try_record(probe.home);
    checks.expect(c.record.empty() ? record.empty() : std::regex_match(record, std::regex(c.record)),
                  "the record: " + record);

    const fs::path runs = c.kept ? probe.lib / "kelvors-mods-0.1.24" / "kelvors-mods" : fs::path(KM_WINDOW_EXECUTABLE);
    expect_a_working_window(reaper, checks, probe.command, probe.home, probe.log, env, runs, std::chrono::seconds(40));
    checks.expect(names_in(probe.lib) == (c.kept ? kNewAlone : kPreviousAlone),
                  "beside the install path: " + ::testing::PrintToString(names_in(probe.lib)));
    if (!c.kept) {
      checks.expect(fingerprint_tree(probe.lib / "kelvors-mods-0.1.23") == previous_build, "the previous build whole");
    }
    if (!checks.ok()) ADD_FAILURE() << c.what << ", the log:\n" << read_whole_file(probe.log);
  });
}

// A start of the real window program while an update waits for its new build hands over (no
// session bus here: it says so) and ends with status 0, touching neither build nor the data folder.
// The new build, the real window program too, then takes over the lock the relaunch handed down
// and comes up, on trial; a start beside it hands over as well, and it ends normally.
TEST_F(AppRelaunch, AWindowStartDuringTheUpdatesWaitHandsOver) {
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb (Debian package xvfb) could not be started";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string window =
      "#!/bin/sh\n"
      ": > \"$HOME/waiting\"\n"
      "while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
      "exec '" +
      std::string(KM_WINDOW_EXECUTABLE) + "' \"$@\"\n";
  const ProbeCase probe = probe_case("window-wait", window);
  // A trial longer than the test: its quit at the end proves nothing.
  const std::vector<std::string> env = {"DISPLAY=" + display.display(), "NO_AT_BRIDGE=1",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (probe.root / "no-bus").string(),
                                        "KM_RELAUNCH_TRIAL_MS=600000"};
  const pid_t child = start_program(probe.program, probe.home, probe.archive, probe.log, env);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(probe.home / "waiting"); })) << read_whole_file(probe.log);
  const fs::path data_dir = testing::home_data_dir(probe.home);

  const auto second_start = [&](const std::string& name) {
    const fs::path log = probe.root / (name + ".log");
    const int status = run_program(KM_WINDOW_EXECUTABLE, probe.home, {}, log, env);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_whole_file(log), "Kelvor's Mods is already running, and its window is open.\n");
  };
  const auto builds = fingerprint_tree(probe.lib);
  const auto data = fingerprint_tree(data_dir);
  second_start("during-the-wait");
  EXPECT_EQ(fingerprint_tree(probe.lib), builds);
  EXPECT_EQ(fingerprint_tree(data_dir), data);
  EXPECT_FALSE(fs::exists(data_dir / "running.marker"));

  write_whole_file(probe.home / "go", "");
  EXPECT_TRUE(wait_until([&] { return builds_in(probe.lib) == kOnTrial; })) << read_whole_file(probe.log);
  EXPECT_EQ(read_whole_file(data_dir / "running.marker"), "0.1.23 pid " + std::to_string(child));
  second_start("beside-the-new-build");
  EXPECT_FALSE(fs::exists(data_dir / "unclean-exit.txt"));

  ::kill(child, SIGTERM);
  const int status = wait_for(child, std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(probe.log);
  EXPECT_FALSE(fs::exists(data_dir / "running.marker"));
  ASSERT_TRUE(wait_for_every_process(std::chrono::seconds(60))) << read_whole_file(probe.log);
  EXPECT_EQ(names_in(probe.lib), kOnTrial);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
#endif

}  // namespace
}  // namespace km
