// The real relaunch: a program built on app_main swaps its own bundle and relaunches; the
// executable that comes up is the new one, started at the installed path with the same arguments,
// after the exit handling removed the run marker. The same program shows what a player's copy
// does when the update may not or cannot go ahead: outside an install folder, with a new build
// that may not run, with one whose start fails after the swap, and after a kill half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "support/temp_dir.h"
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

// Starts `program` with the arguments "--first" and "two words", HOME `home`, the archive (when
// given) and `extra` in its environment, its output in `log`.
pid_t start_program(const fs::path& program, const fs::path& home, const fs::path& archive, const fs::path& log,
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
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
    const char* argv[] = {program.c_str(), "--first", "two words", nullptr};
    ::execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  return child;
}

int run_program(const fs::path& program, const fs::path& home, const fs::path& archive, const fs::path& log) {
  const pid_t child = start_program(program, home, archive, log);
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
  fs::path write_archive(const std::vector<TarEntry>& entries) {
    const fs::path path = tmp_.path() / "update.tar.gz";
    write_whole_file(path, make_tar_gz(entries));
    return path;
  }
  std::string old_started(const fs::path& program) const {
    return program.string() + "\n--first\ntwo words\n";
  }

  TempDir tmp_;
  fs::path home_;
  fs::path log_;
};

TEST_F(AppRelaunch, TheNewExecutableRunsWithTheSameArguments) {
  const fs::path bundle = tmp_.path() / "opt" / "kelvors-mods";
  const fs::path program = install_probe(bundle);

  // The new build: a program that writes down how it was started.
  const std::string new_program =
      "#!/bin/sh\n"
      "marker=\"$HOME/Library/Application Support/com.kelvorsmods.app/running.marker\"\n"
      "if [ -e \"$marker\" ]; then state=present; else state=absent; fi\n"
      "printf '%s\\n' \"$0\" \"$@\" \"marker $state\" > \"$HOME/proof\"\n";
  const fs::path archive = write_archive({tar_folder("kelvors-mods-0.1.24/"),
                                          tar_file("kelvors-mods-0.1.24/kelvors-mods", new_program, 0755),
                                          tar_marker("kelvors-mods-0.1.24/")});

  const int status = run_program(program, home_, archive, log_);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_whole_file(log_);

  EXPECT_EQ(read_whole_file(home_ / "proof"), program.string() + "\n--first\ntwo words\nmarker absent\n");
  // The old program is gone with its bundle; nothing temporary stayed beside it.
  EXPECT_EQ(read_whole_file(bundle / "kelvors-mods"), new_program);
  // The previous build was kept until the new one had started, then removed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (names_in(bundle.parent_path()).size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(names_in(bundle.parent_path()), std::vector<std::string>{"kelvors-mods"});
}

// Where the update may not go ahead, the player's folder keeps every byte, the answer says why,
// and the old build still starts.
TEST_F(AppRelaunch, RefusedUpdatesLeaveTheFolderAndTheOldBuildAsTheyWere) {
  const auto good = [](const std::string& top) {
    return std::vector<TarEntry>{tar_folder(top), tar_file(top + "kelvors-mods", "#!/bin/sh\nexit 0\n", 0755),
                                 tar_marker(top)};
  };
  struct Case {
    const char* what;
    fs::path folder;  // holds the program
    bool marked;
    std::vector<TarEntry> archive;
    std::string error;
    bool read_only_parent = false;
  };
  const fs::path bin = tmp_.path() / "a" / ".local" / "bin";
  const fs::path installed = tmp_.path() / "b" / "lib" / "kelvors-mods";
  const fs::path locked = tmp_.path() / "c" / "lib" / "kelvors-mods";
  std::vector<Case> cases = {
      {"the program in ~/.local/bin beside the user's own files", bin, false, good("kelvors-mods-0.1.24/"),
       "Failed to move the new app into place: the program is not in an install folder of its own (" + bin.string() +
           " holds no kelvors-mods.install); it would have to be in the folder the install step makes, "
           "<prefix>/lib/kelvors-mods/ (cmake --install <build folder> --prefix <prefix>)"},
      {"a new build whose program may not be run", installed, true,
       {tar_folder("kelvors-mods-0.1.24/"), tar_file("kelvors-mods-0.1.24/kelvors-mods", "#!/bin/sh\nexit 0\n", 0644),
        tar_marker("kelvors-mods-0.1.24/")},
       "the update archive's kelvors-mods is not an executable file"},
  };
  // The link chain: sub/l2 is the top folder, so x lies two folders above it.
  const fs::path chained = tmp_.path() / "d" / "lib" / "kelvors-mods";
  std::vector<TarEntry> chain = good("kelvors-mods-0.1.24/");
  chain.push_back(tar_folder("kelvors-mods-0.1.24/sub/"));
  chain.push_back(tar_symlink("kelvors-mods-0.1.24/sub/l2", ".."));
  chain.push_back(tar_symlink("kelvors-mods-0.1.24/x", "sub/l2/sub/l2/../.."));
  cases.push_back({"a new build with a link that leads out through a chain of links", chained, true, chain,
                   "the update archive holds an entry that is not allowed: kelvors-mods-0.1.24/x"});
  if (::geteuid() != 0) {
    cases.push_back({"an install folder whose parent cannot be written", locked, true, good("kelvors-mods-0.1.24/"),
                     "Failed to move the new app into place: Permission denied (os error 13)", true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = tmp_.path() / ("home-" + c.folder.parent_path().parent_path().filename().string());
    fs::create_directories(home);
    const fs::path program = install_probe(c.folder, c.marked);
    if (!c.marked) {
      write_whole_file(c.folder / "mytool", "#!/bin/sh\necho mine\n");
      fs::permissions(c.folder / "mytool", fs::perms(0755));
      write_whole_file(c.folder / "backup-script.sh", "rsync -a ~/ /mnt/backup/\n");
      write_whole_file(c.folder / "notes.txt", "call the dentist\n");
    }
    const fs::path archive = write_archive(c.archive);
    const fs::path top = c.folder.parent_path().parent_path();
    const auto before = fingerprint_tree(top);
    if (c.read_only_parent) fs::permissions(c.folder.parent_path(), fs::perms(0555));

    int status = run_program(program, home, archive, log_);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 4) << read_whole_file(log_);
    EXPECT_EQ(read_whole_file(home / "install-error"), c.error);
    if (c.read_only_parent) fs::permissions(c.folder.parent_path(), fs::perms(0755));
    EXPECT_EQ(fingerprint_tree(top), before);

    status = run_program(program, home, {}, log_);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_whole_file(log_);
    EXPECT_EQ(read_whole_file(home / "old-started"), old_started(program));
  }
}

// A new build that passes every check but whose exec fails all the same (not a program the system
// can start) gives the folder back to the previous build, which the relaunch starts instead.
TEST_F(AppRelaunch, ANewBuildThatCannotStartGivesThePlaceBack) {
  const fs::path bundle = tmp_.path() / "lib" / "kelvors-mods";
  const fs::path program = install_probe(bundle);
  const auto before = fingerprint_tree(bundle);
  const fs::path archive = write_archive({tar_folder("kelvors-mods-0.1.24/"),
                                          tar_file("kelvors-mods-0.1.24/kelvors-mods", "not a program\n", 0755),
                                          tar_marker("kelvors-mods-0.1.24/")});

  const int status = run_program(program, home_, archive, log_);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_whole_file(log_);
  EXPECT_EQ(read_whole_file(home_ / "old-started"), old_started(program));
  EXPECT_EQ(fingerprint_tree(bundle), before);
  EXPECT_EQ(names_in(bundle.parent_path()), std::vector<std::string>{"kelvors-mods"});
  EXPECT_NE(read_whole_file(log_).find("the new build could not be started (Exec format error (os error 8)); the "
                                       "previous build is back in its place\n"),
            std::string::npos)
      << read_whole_file(log_);
}

// Killed half-way through the install, the program leaves its temporary copy beside the install
// folder; the next start removes it.
TEST_F(AppRelaunch, AKillDuringTheInstallLeavesNoCopyAfterTheNextStart) {
  const fs::path bundle = tmp_.path() / "lib" / "kelvors-mods";
  const fs::path program = install_probe(bundle);
  const auto before = fingerprint_tree(bundle);
  const fs::path archive = write_archive({tar_folder("kelvors-mods-0.1.24/"),
                                          tar_file("kelvors-mods-0.1.24/kelvors-mods", "#!/bin/sh\nexit 0\n", 0755),
                                          tar_file("kelvors-mods-0.1.24/data.bin", std::string(1 << 20, 'd')),
                                          tar_marker("kelvors-mods-0.1.24/")});

  const pid_t child = start_program(program, home_, archive, log_, {"KM_RELAUNCH_HOLD=1"});
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(home_ / "holding") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(home_ / "holding")) << read_whole_file(log_);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto left = names_in(bundle.parent_path());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".kelvors-mods.update-")) << left[0];

  status = run_program(program, home_, {}, log_);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_whole_file(log_);
  EXPECT_EQ(names_in(bundle.parent_path()), std::vector<std::string>{"kelvors-mods"});
  EXPECT_EQ(fingerprint_tree(bundle), before);
}

}  // namespace
}  // namespace km
