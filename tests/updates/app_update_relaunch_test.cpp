// The real relaunch: a program built on app_main puts a new build beside its own install path and
// relaunches; the executable that comes up is the new one, started from its own folder with the
// same arguments, after the exit handling removed the run marker, and the install path moves to
// it, and the previous build goes, only once it has said that it started. The same program shows
// what a player's copy does when the update may not or cannot go ahead: outside an install folder,
// with a new build that may not run, with new builds that the kernel starts but that end at once
// or say nothing, and after a kill at every step from the install to the removal of the previous
// build; and which descriptors it takes as the started channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "core/data_dir.h"
#include "support/temp_dir.h"
#include "updates/app_update_bundle.h"
#include "updates/app_update_relaunch.h"
#include "updates/app_update_test_support.h"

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
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  // A sanitizer build's runtime must not mind a preloaded library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
  if (!archive.empty()) env.push_back("KM_RELAUNCH_ARCHIVE=" + archive.string());
  env.insert(env.end(), extra.begin(), extra.end());
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {program.c_str(), "--automation", "two words", nullptr};
    ::execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  return child;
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

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Waits until `done` holds, at most `limit`; answers whether it does.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool wait_for_every_process(std::chrono::seconds limit);

// The new build of most tests: it records how it was started and what lay beside the install path
// then, says that its page is up, and quits cleanly (which ends its trial well).
const std::string kNewProgram =
    "#!/bin/sh\n"
    "marker=\"$HOME/.local/share/com.kelvorsmods.app/running.marker\"\n"
    "if [ -e \"$marker\" ]; then state=present; else state=absent; fi\n"
    "ls \"$(dirname \"$(dirname \"$0\")\")\" > \"$HOME/beside-at-start\"\n"
    "printf '%s\\n' \"$0\" \"$@\" \"marker $state\" > \"$HOME/proof\"\n"
    "if [ -n \"$KELVORS_MODS_STARTED_FD\" ]; then printf 'started\\nquit\\n' > "
    "\"/proc/self/fd/$KELVORS_MODS_STARTED_FD\"; fi\n";

// A stand-in new build that writes `words` on the started channel and then runs `then`.
std::string new_build_saying(const std::string& words, const std::string& then) {
  return "#!/bin/sh\nprintf '" + words + "' > \"/proc/self/fd/$KELVORS_MODS_STARTED_FD\"\n" + then + "\n";
}

// What the last try left for the page in the data folder of `home`, as the program finds it.
std::string update_try_record(const fs::path& home) {
  const char* saved = std::getenv("HOME");
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  auto data_dir = resolve_data_dir();
  ::setenv("HOME", previous.c_str(), 1);
  return data_dir.ok() ? read_whole_file(*data_dir / std::string(kUpdateTryRecord)) : "no data folder";
}
std::string failed_try(const std::string& reason) { return "failed\n0.1.24\n0.1.23\n" + reason + "\n"; }

class AppRelaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    fs::create_directories(home_);
    log_ = tmp_.path() / "program.log";
  }
  // The probe as the program of `folder`, made an install folder unless `marked` is false.
  fs::path install_probe(const fs::path& folder, bool marked = true) {
    fs::create_directories(folder);
    fs::copy_file(KM_RELAUNCH_PROBE, folder / "kelvors-mods");
    fs::permissions(folder / "kelvors-mods", fs::perms(0755));
    if (marked) write_install_marker(folder);
    return folder / "kelvors-mods";
  }
  // The probe installed under `lib` as the install step lays it out: the build folder
  // kelvors-mods-0.1.23 and the install path kelvors-mods, a link to it. Answers the program
  // through the install path.
  fs::path install_linked_probe(const fs::path& lib) {
    install_probe(lib / "kelvors-mods-0.1.23");
    fs::create_directory_symlink("kelvors-mods-0.1.23", lib / "kelvors-mods");
    return lib / "kelvors-mods" / "kelvors-mods";
  }
  // One case's own folder, `name` under the test's: the probe installed under lib/ as the install
  // step lays it out, a home folder, and the log of the programs the case starts.
  struct ProbeCase {
    fs::path root;
    fs::path lib;
    fs::path home;
    fs::path log;
    fs::path program;  // through the install path
  };
  ProbeCase probe_case(const std::string& name) {
    ProbeCase probe;
    probe.root = tmp_.path() / name;
    probe.lib = probe.root / "lib";
    probe.home = probe.root / "home";
    probe.log = probe.root / "program.log";
    fs::create_directories(probe.home);
    probe.program = install_linked_probe(probe.lib);
    return probe;
  }
  // The command a player starts, <prefix>/bin/kelvors-mods: a link to the program behind the case's
  // install path.
  static fs::path link_command(const ProbeCase& probe) {
    fs::create_directories(probe.root / "bin");
    fs::create_symlink("../lib/kelvors-mods/kelvors-mods", probe.root / "bin" / "kelvors-mods");
    return probe.root / "bin" / "kelvors-mods";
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

TEST_F(AppRelaunch, TheNewBuildRunsAndThePreviousOneGoesOnceItSaidSo) {
  const fs::path lib = tmp_.path() / "lib";
  const fs::path program = install_linked_probe(lib);
  const fs::path archive = write_archive(new_build(kNewProgram));

  const int status = run_program(program, home_, archive, log_);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_whole_file(log_);

  // Started from its own folder with the same arguments, after the exit handling; the previous
  // build was still there while the new one started.
  EXPECT_EQ(read_whole_file(home_ / "proof"),
            (lib / "kelvors-mods-0.1.24" / "kelvors-mods").string() + "\n--automation\ntwo words\nmarker absent\n");
  EXPECT_EQ(read_whole_file(home_ / "beside-at-start"), "kelvors-mods\nkelvors-mods-0.1.23\nkelvors-mods-0.1.24\n");
  // Once it said so, the install path leads to it, and the previous build and the temporary folder go.
  const std::vector<std::string> left = {"kelvors-mods", "kelvors-mods-0.1.24"};
  EXPECT_TRUE(wait_until([&] { return names_in(lib) == left; })) << ::testing::PrintToString(names_in(lib));
  EXPECT_EQ(fs::read_symlink(lib / "kelvors-mods"), "kelvors-mods-0.1.24");
  EXPECT_EQ(read_whole_file(lib / "kelvors-mods" / "kelvors-mods"), kNewProgram);
}

// New builds that the kernel starts but that do not show that they work: one that ends at once, as a
// script for /bin/false or a program whose shared library the loader cannot find; one that says
// nothing and runs on; one whose page's first command is answered with an error (the real start-up
// and dispatcher, with a command this build does not know); one that says its page is up and crashes
// at once, and one that crashes 2 s later. Each is stopped (the probe's process is the test's child,
// so its end is seen), the install path still leads to the previous build, which starts, nothing is
// left beside it, and the record the page reads says what happened.
TEST_F(AppRelaunch, NewBuildsThatDoNotSayTheyStartedAreRemovedAndThePreviousOneStarts) {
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
  const std::vector<Case> cases = {
      {"a script for /bin/false", "#!/bin/false\n", [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 1; },
       "it ended before its page had loaded"},
      {"a program that needs a shared library the system lacks", read_whole_file(KM_NEEDS_VANISHING_LIBRARY),
       [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 127; }, "it ended before its page had loaded"},
      {"a program that says nothing and runs on", "#!/bin/sh\nexec sleep 600\n",
       [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM; }, "its page had not loaded within 3 s", 3000},
      // Stopped with SIGTERM, it quits as the program does.
      {"a build whose first page command fails",
       "#!/bin/sh\nexec env KM_PROBE_FIRST_COMMAND=no_such_command '" + std::string(KM_RELAUNCH_PROBE) + "' \"$@\"\n",
       [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 0; }, "its first page command was answered with an error"},
      {"a build that says its page is up and crashes at once", new_build_saying("started\\n", "kill -SEGV $$"), crashed,
       "it ended within 20 s of showing its page"},
      {"a build that crashes 2 s after its page is up", new_build_saying("started\\n", "sleep 2; kill -SEGV $$"),
       crashed, "it ended within 20 s of showing its page"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProbeCase probe = probe_case("case" + std::to_string(++n));
    const auto before = fingerprint_tree(probe.lib);
    const fs::path archive = write_archive(new_build(c.program), probe.root / "update.tar.gz");

    const int status = run_program(probe.program, probe.home, archive, probe.log,
                                   {"KM_RELAUNCH_START_LIMIT_MS=" + std::to_string(c.start_limit_ms)});
    EXPECT_TRUE(c.ended_as(status)) << status << "\n" << read_whole_file(probe.log);

    ASSERT_TRUE(wait_until([&] { return fs::exists(probe.home / "old-started"); })) << read_whole_file(probe.log);
    EXPECT_EQ(read_whole_file(probe.home / "old-started"), old_started(probe.program));
    EXPECT_EQ(fingerprint_tree(probe.lib), before);
    EXPECT_EQ(names_in(probe.lib), (std::vector<std::string>{"kelvors-mods", "kelvors-mods-0.1.23"}));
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
  const ProbeCase probe = probe_case("closed");
  const fs::path command = link_command(probe);
  const auto previous_build = fingerprint_tree(probe.lib / "kelvors-mods-0.1.23");
  const fs::path archive =
      write_archive(new_build(new_build_saying("quit\\n", "exit 0")), probe.root / "update.tar.gz");

  const int status = run_program(probe.program, probe.home, archive, probe.log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(probe.log);
  ASSERT_TRUE(wait_for_every_process(std::chrono::seconds(60))) << read_whole_file(probe.log);
  EXPECT_FALSE(fs::exists(probe.home / "old-started")) << read_whole_file(probe.log);
  EXPECT_EQ(read_whole_file(probe.log).find("The new build could not be started"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), "kelvors-mods-0.1.23");
  EXPECT_EQ(update_try_record(probe.home),
            "closed\n0.1.24\n0.1.23\nits window was closed before its page had loaded\n");

  const int again = run_program(command, probe.home, {}, probe.log);
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again << "\n" << read_whole_file(probe.log);
  EXPECT_EQ(read_whole_file(probe.home / "old-started"), old_started(command));
  EXPECT_EQ(fingerprint_tree(probe.lib / "kelvors-mods-0.1.23"), previous_build);
  EXPECT_EQ(names_in(probe.lib), (std::vector<std::string>{"kelvors-mods", "kelvors-mods-0.1.23"}));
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
  std::vector<TarEntry> entries = new_build(kNewProgram);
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

    const int status =
        run_program(probe.program, probe.home, archive, probe.log,
                    {"LD_PRELOAD=" + std::string(KM_NO_SPACE_SHIM), "KM_NO_SPACE_AT=" + std::to_string(at)});
    if (!fs::exists(probe.home / "no-space-hit")) {
      // Past the last change: the install went through, and the new build took its place.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(probe.log);
      const std::vector<std::string> left = {"kelvors-mods", "kelvors-mods-0.1.24"};
      EXPECT_TRUE(wait_until([&] { return names_in(probe.lib) == left; }))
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

// Killed at every step from the install to the removal of the previous build (before each file
// operation of the install and before the relaunch, with and without an atomic exchange of two
// paths; the watcher alone, the new build alone, or both at once before each of the watcher's
// steps), the program leaves an install path that leads to the previous build, or to the new one
// once it has said that it started; <prefix>/bin/kelvors-mods starts that build, and the
// start-up's clean-up leaves nothing else beside it.
TEST_F(AppRelaunch, AKillAtEveryStepLeavesABuildThatStartsThroughTheLink) {
  // The watcher is a grandchild: as the subreaper the test sees its end too.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Point {
    std::string what;
    std::vector<std::string> env;
    std::string new_program;
    bool new_build_linked;  // where the install path must lead afterwards
  };
  std::vector<Point> points;
  for (const bool exchange : {true, false}) {
    for (int operation = 1; operation <= 3; ++operation) {
      Point point{std::string(exchange ? "with" : "without") + " an atomic exchange, killed before " +
                      (operation == 3 ? "the relaunch" : "install operation " + std::to_string(operation)),
                  {"KM_RELAUNCH_KILL_AT=" + std::to_string(operation)},
                  kNewProgram,
                  false};
      if (!exchange) {
        point.env.push_back("LD_PRELOAD=" + std::string(KM_NO_EXCHANGE_SHIM));
        point.env.push_back("KM_RELAUNCH_TRY_EXCHANGE=1");
      }
      points.push_back(point);
    }
  }
  const auto at_step = [](WatcherStep step, const char* who) {
    return "KM_RELAUNCH_WATCHER_KILL=" + std::to_string(static_cast<int>(step)) + ":" + who;
  };
  const std::vector<std::pair<WatcherStep, const char*>> steps_of_a_start = {
      {WatcherStep::Waiting, "waiting for the word"},
      {WatcherStep::OnTrial, "the trial begun"},
      {WatcherStep::Confirmed, "the trial passed"},
      {WatcherStep::LinkSwitched, "the install path switched"},
      {WatcherStep::PreviousSetAside, "the previous build set aside"},
  };
  for (const auto& [step, name] : steps_of_a_start) {
    const bool linked = step == WatcherStep::LinkSwitched || step == WatcherStep::PreviousSetAside;
    for (const char* who : {"watcher", "both"})
      points.push_back({std::string(who) + " killed at " + name, {at_step(step, who)}, kNewProgram, linked});
  }
  points.push_back(
      {"the new build killed while the watcher waits", {at_step(WatcherStep::Waiting, "new")}, kNewProgram, false});
  // The way back, after a new build that ended at once.
  for (const auto& [step, name] :
       std::vector<std::pair<WatcherStep, const char*>>{{WatcherStep::NewBuildFailed, "the new build's end seen"},
                                                        {WatcherStep::NewBuildStopped, "the new build stopped"}}) {
    points.push_back({std::string("watcher killed at ") + name, {at_step(step, "watcher")}, "#!/bin/false\n", false});
  }
  // The way of a build that crashed during its trial, and of one the player closed before its page was up.
  points.push_back({"watcher killed at the trial's crash seen",
                    {at_step(WatcherStep::NewBuildFailed, "watcher")},
                    new_build_saying("started\\n", "kill -SEGV $$"),
                    false});
  points.push_back({"watcher killed at the close honoured",
                    {at_step(WatcherStep::ClosedBeforeUp, "watcher")},
                    new_build_saying("quit\\n", "exit 0"),
                    false});

  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  int passed = 0;
  int n = 0;
  for (const Point& point : points) {
    SCOPED_TRACE(point.what);
    const int failures_before = failures();
    const ProbeCase probe = probe_case("p" + std::to_string(++n));
    const fs::path command = link_command(probe);
    const auto previous_build = fingerprint_tree(probe.lib / "kelvors-mods-0.1.23");
    const fs::path archive = write_archive(new_build(point.new_program), probe.root / "update.tar.gz");

    run_program(probe.program, probe.home, archive, probe.log, point.env);
    ASSERT_TRUE(wait_for_every_process(std::chrono::seconds(60))) << read_whole_file(probe.log);
    const bool install_killed = std::find_if(point.env.begin(), point.env.end(), [](const std::string& e) {
                                  return e.starts_with("KM_RELAUNCH_KILL_AT=");
                                }) != point.env.end();
    if (install_killed) {
      EXPECT_EQ(fs::exists(probe.home / "installed"), point.what.ends_with("the relaunch"));
      if (std::find(point.env.begin(), point.env.end(), "KM_RELAUNCH_TRY_EXCHANGE=1") != point.env.end()) {
        EXPECT_EQ(read_whole_file(probe.home / "exchange"), "22");  // EINVAL
      }
    }

    const std::string build = point.new_build_linked ? "kelvors-mods-0.1.24" : "kelvors-mods-0.1.23";
    EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), build);
    fs::remove(probe.home / "old-started");
    fs::remove(probe.home / "proof");
    const int status = run_program(command, probe.home, {}, probe.log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(probe.log);
    if (!point.new_build_linked) {
      // The previous build, whole, started; its start-up removed the new build.
      EXPECT_EQ(read_whole_file(probe.home / "old-started"), old_started(command));
      EXPECT_EQ(fingerprint_tree(probe.lib / build), previous_build);
    } else {
      const std::string proof = read_whole_file(probe.home / "proof");
      EXPECT_TRUE(proof.starts_with(command.string() + "\n--automation\ntwo words\n")) << proof;
      EXPECT_EQ(read_whole_file(probe.lib / build / "kelvors-mods"), kNewProgram);
      // What the new build's start-up removes (the stand-in new build has none).
      remove_leftover_update_copies(probe.program);
    }
    ASSERT_TRUE(wait_for_every_process(std::chrono::seconds(60)));
    EXPECT_EQ(names_in(probe.lib), (std::vector<std::string>{"kelvors-mods", build}));
    if (failures() == failures_before) ++passed;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(passed, static_cast<int>(points.size()));
  std::printf("kill points with a build that starts through the link: %d of %zu\n", passed, points.size());
}

// The started channel is taken only as the writing end of a pipe above standard error; the
// variable is gone and the descriptor closed for every program the application starts.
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
// ends as it would have without it.
TEST_F(AppRelaunch, ASecondStartDuringTheUpdatesWaitHandsOverAndRemovesNothing) {
  const ProbeCase probe = probe_case("wait");
  const std::string waiting_build =
      "#!/bin/sh\n"
      ": > \"$HOME/waiting\"\n"
      "while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
      "printf 'started\\nquit\\n' > \"/proc/self/fd/$KELVORS_MODS_STARTED_FD\"\n";
  const fs::path archive = write_archive(new_build(waiting_build), probe.root / "update.tar.gz");
  const pid_t first = start_program(probe.program, probe.home, archive, probe.log);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(probe.home / "waiting"); })) << read_whole_file(probe.log);

  const fs::path data_dir = probe.home / ".local" / "share" / "com.kelvorsmods.app";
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
  const std::vector<std::string> left = {"kelvors-mods", "kelvors-mods-0.1.24"};
  EXPECT_TRUE(wait_until([&] { return names_in(probe.lib) == left; })) << ::testing::PrintToString(names_in(probe.lib));
  EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), "kelvors-mods-0.1.24");
}

#ifdef KM_WINDOW_EXECUTABLE
// An Xvfb server on a display number it picks itself; none when Xvfb cannot be started. It is not
// the test's child (a middle process starts it), so waiting for every process of the test's does
// not wait for it.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    const pid_t middle = ::fork();
    if (middle == 0) {
      const pid_t server = ::fork();
      if (server == 0) {
        const std::string fd = std::to_string(ends[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      (void)!::write(ends[1], &server, sizeof server);
      ::_exit(0);
    }
    ::close(ends[1]);
    ::waitpid(middle, nullptr, 0);
    if (::read(ends[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
    std::string number;
    char c = 0;
    while (::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ends[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Reads the pipe until `word` has come or every writer has closed it; answers what came.
std::string read_until_word(int fd, std::string_view word) {
  std::string heard;
  char c = 0;
  while (heard.find(word) == std::string::npos) {
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    heard += c;
  }
  return heard;
}

// Starts `program` with `env` and a pipe's writing end as the started channel on descriptor 7;
// answers the pipe's reading end and the process.
int start_with_channel(const fs::path& program, const std::vector<std::string>& env, const fs::path& log,
                       pid_t* child_out) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    ::dup2(ends[1], 7);
    if (ends[1] != 7) ::close(ends[1]);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<std::string> copies = env;
    copies.push_back("KELVORS_MODS_STARTED_FD=7");
    std::vector<char*> envp;
    for (std::string& e : copies) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {program.c_str(), nullptr};
    ::execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  *child_out = child;
  return ends[0];
}

// The process that the running marker in the data folder of `home` names, when it runs `program`.
pid_t marked_process_running(const fs::path& home, const fs::path& program) {
  const char* saved = std::getenv("HOME");
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  auto data_dir = resolve_data_dir();
  ::setenv("HOME", previous.c_str(), 1);
  if (!data_dir.ok()) return -1;
  const std::string marker = read_whole_file(*data_dir / "running.marker");
  const size_t at = marker.find(" pid ");
  if (at == std::string::npos) return -1;
  const pid_t pid = static_cast<pid_t>(std::atoi(marker.c_str() + at + 5));
  std::error_code ec;
  if (pid <= 0 || fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != fs::path(program)) return -1;
  return pid;
}

// The real window build as the new build, and as the previous one once it starts again. The new
// build counts as working only once its page has loaded, its first command was answered without an
// error and it then ran through its trial; one whose web process aborts (the program ends) or hangs
// (the window stays empty), one that crashes as soon as its page is up or 2 s later, is not, and the
// previous build's window comes back. A new build whose window is closed before its page is up is
// honoured: no window comes back. After each, <prefix>/bin/kelvors-mods starts a window whose first
// command is answered without an error and which still runs 8 s later, and the record the page
// reads says what became of the update.
TEST_F(AppRelaunch, AWindowBuildCountsAsStartedOnlyOnceItHasWorked) {
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb (Debian package xvfb) could not be started";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  enum class Then { Works, RolledBack, ClosedByThePlayer };
  struct Case {
    const char* what;
    std::string faults;  // the new build's preloaded faults, as env assignments
    int start_limit_ms;
    Then then;
    std::string reason;  // of a roll-back
  };
  const std::string web = "LD_PRELOAD='" + std::string(KM_WEB_PROCESS_FAULT) + "' KM_WEB_PROCESS_FAULT=";
  const std::string after = "LD_PRELOAD='" + std::string(KM_AFTER_WORD_FAULT) + "' KM_AFTER_WORD_FAULT=";
  const std::vector<Case> cases = {
      {"a build whose page loads", "", 60'000, Then::Works, ""},
      {"a build whose web process aborts", web + "abort", 60'000, Then::RolledBack,
       "it ended before its page had loaded"},
      // Any limit shows it here: this build never gets its page up.
      {"a build whose window stays empty", web + "hang", 8'000, Then::RolledBack, "its page had not loaded within 8 s"},
      {"a build that crashes as soon as its page is up", after + "crash", 60'000, Then::RolledBack,
       "it ended within 20 s of showing its page"},
      {"a build that crashes 2 s after its page is up", after + "crash-later", 60'000, Then::RolledBack,
       "it ended within 20 s of showing its page"},
      {"a build whose window is closed before its page is up", web + "hang KM_WEB_PROCESS_HANGING=\"$HOME/hanging\"",
       60'000, Then::ClosedByThePlayer, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProbeCase probe = probe_case("w" + std::to_string(++n));
    const fs::path command = link_command(probe);
    const std::string window =
        "#!/bin/sh\nexec env " + c.faults + " '" + std::string(KM_WINDOW_EXECUTABLE) + "' \"$@\"\n";
    const fs::path archive = write_archive(new_build(window), probe.root / "update.tar.gz");
    // No session bus: without one the desktop libraries would start one of their own (and an
    // accessibility bus) that outlives the window.
    const std::vector<std::string> env = {"DISPLAY=" + display.display(), "NO_AT_BRIDGE=1",
                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (probe.root / "no-bus").string(),
                                          "KM_PROBE_AGAIN_AS=" + std::string(KM_WINDOW_EXECUTABLE)};
    std::vector<std::string> extra = env;
    extra.push_back("KM_RELAUNCH_START_LIMIT_MS=" + std::to_string(c.start_limit_ms));
    // The build that works need not run the whole trial: a short one shows the rule.
    if (c.then == Then::Works) extra.push_back("KM_RELAUNCH_TRIAL_MS=4000");

    const pid_t child = start_program(probe.program, probe.home, archive, probe.log, extra);
    ASSERT_GT(child, 0);
    const fs::path exe = KM_WINDOW_EXECUTABLE;
    std::string expected_record;
    if (c.then == Then::Works) {
      // After its trial, the install path leads to it and the previous build goes; then it is
      // closed like a player closes it.
      const std::vector<std::string> left = {"kelvors-mods", "kelvors-mods-0.1.24"};
      EXPECT_TRUE(wait_until([&] { return names_in(probe.lib) == left; })) << read_whole_file(probe.log);
      EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), "kelvors-mods-0.1.24");
      ::kill(child, SIGTERM);
    } else if (c.then == Then::RolledBack) {
      // The previous build's window comes back in the new one's place.
      pid_t back = -1;
      EXPECT_TRUE(wait_until([&] { return (back = marked_process_running(probe.home, exe)) > 0 && back != child; }))
          << read_whole_file(probe.log);
      EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), "kelvors-mods-0.1.23");
      const std::string line = "The new build could not be started (" + c.reason +
                               "). The previous build is started in its place, and the update will be offered again.\n";
      EXPECT_NE(read_whole_file(probe.log).find(line), std::string::npos) << read_whole_file(probe.log);
      expected_record = failed_try(c.reason);
      if (back > 0) ::kill(back, SIGTERM);
    } else {
      // The new build's window is up (its set-up has written the marker) and its page stays empty;
      // the player closes it.
      EXPECT_TRUE(wait_until([&] {
        return marked_process_running(probe.home, exe) == child && fs::exists(probe.home / "hanging");
      })) << read_whole_file(probe.log);
      ::kill(child, SIGTERM);
      expected_record = "closed\n0.1.24\n0.1.23\nits window was closed before its page had loaded\n";
    }
    const int status = wait_for(child, std::chrono::seconds(60));
    if (c.then != Then::RolledBack) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(wait_for_every_process(std::chrono::seconds(60))) << read_whole_file(probe.log);
    if (c.then == Then::ClosedByThePlayer) {
      // Nothing came back: the only window ran the new build, and it has ended.
      EXPECT_EQ(fs::read_symlink(probe.lib / "kelvors-mods"), "kelvors-mods-0.1.23");
      EXPECT_EQ(read_whole_file(probe.log).find("The new build could not be started"), std::string::npos);
    }
    if (!expected_record.empty()) {
      EXPECT_EQ(update_try_record(probe.home), expected_record);
    }

    // <prefix>/bin/kelvors-mods starts the build behind the install path: a window whose page comes
    // up with its first command answered without an error, still running 8 s later.
    std::vector<std::string> start_env = {"HOME=" + probe.home.string(), "PATH=/usr/bin:/bin"};
    start_env.insert(start_env.end(), env.begin(), env.end());
    pid_t again = -1;
    const int channel = start_with_channel(command, start_env, probe.log, &again);
    ASSERT_GE(channel, 0);
    EXPECT_EQ(read_until_word(channel, kStartedWord), kStartedWord) << read_whole_file(probe.log);
    const auto up = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - up < std::chrono::seconds(8)) {
      int ended = 0;
      ASSERT_EQ(::waitpid(again, &ended, WNOHANG), 0) << "the window ended: " << ended << "\n"
                                                      << read_whole_file(probe.log);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(marked_process_running(probe.home, exe), again);
    ::kill(again, SIGTERM);
    EXPECT_EQ(read_until_word(channel, kQuitWord), kQuitWord);
    ::close(channel);
    const int end = wait_for(again, std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << end << "\n" << read_whole_file(probe.log);
    ASSERT_TRUE(wait_for_every_process(std::chrono::seconds(60))) << read_whole_file(probe.log);
    EXPECT_EQ(names_in(probe.lib),
              (std::vector<std::string>{"kelvors-mods", fs::read_symlink(probe.lib / "kelvors-mods").string()}));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A start of the real window program while an update waits for its new build hands over (no
// session bus here: it says so) and ends with status 0, touching neither build nor the data folder.
// The new build, the real window program too, then takes over the lock the relaunch handed down
// and comes up; a start beside it hands over as well, and it ends normally.
TEST_F(AppRelaunch, AWindowStartDuringTheUpdatesWaitHandsOver) {
  VirtualDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb (Debian package xvfb) could not be started";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const ProbeCase probe = probe_case("window-wait");
  const std::string window =
      "#!/bin/sh\n"
      ": > \"$HOME/waiting\"\n"
      "while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
      "exec '" +
      std::string(KM_WINDOW_EXECUTABLE) + "' \"$@\"\n";
  const fs::path archive = write_archive(new_build(window), probe.root / "update.tar.gz");
  const std::vector<std::string> env = {"DISPLAY=" + display.display(), "NO_AT_BRIDGE=1",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (probe.root / "no-bus").string()};
  const pid_t child = start_program(probe.program, probe.home, archive, probe.log, env);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(probe.home / "waiting"); })) << read_whole_file(probe.log);
  const fs::path data_dir = probe.home / ".local" / "share" / "com.kelvorsmods.app";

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
  const std::vector<std::string> left = {"kelvors-mods", "kelvors-mods-0.1.24"};
  EXPECT_TRUE(wait_until([&] { return names_in(probe.lib) == left; })) << read_whole_file(probe.log);
  EXPECT_EQ(read_whole_file(data_dir / "running.marker"), "0.1.23 pid " + std::to_string(child));
  second_start("beside-the-new-build");
  EXPECT_FALSE(fs::exists(data_dir / "unclean-exit.txt"));

  ::kill(child, SIGTERM);
  const int status = wait_for(child, std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_whole_file(probe.log);
  EXPECT_FALSE(fs::exists(data_dir / "running.marker"));
  ASSERT_TRUE(wait_for_every_process(std::chrono::seconds(60))) << read_whole_file(probe.log);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
#endif

}  // namespace
}  // namespace km
