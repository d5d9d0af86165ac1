// The look at the application's own folders before a start writes anything: each way a folder can
// keep the program from writing, as a player's home has it, with the exact words the player gets.
// Modes only bite for an unprivileged user (scripts/test.sh runs the tests as one).
#include "core/app_folder_check.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "core/files.h"
#include "support/temp_dir.h"
#include "support/test_home.h"

namespace km {
namespace {

namespace fs = std::filesystem;
using km::testing::TempDir;

// Adds the quotes and nothing more, so it fits only paths without a quote of their own; the last
// test spells out the escaped form by hand.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The words for a folder of mode 0555, with the command that mends it.
std::string read_only(const fs::path& path) {
  // Starts with a space and no subject, so the same words can follow either the folder's own name
  // or "which" after an entry inside it.
  return " is read-only for you (mode 0555). To make it writable, run this in a terminal:\n  chmod -R u+rwX " +
         quoted(path);
}
const std::string kAgain = "\nThen start Kelvor's Mods again.";
const std::string kCantWriteData = "Kelvor's Mods can't start: it can't write to its data folder.";

// Every entry below `root` with its kind and mode: the check must leave it as it was.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Keyed by the path relative to `root`. The mode holds the kind of entry as well as its
  // permissions, so an added or removed entry, a changed kind and a chmod all make two maps
  // differ; contents and times are not compared.
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be read does not throw and end the test.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    tree[it->path().lexically_relative(root).string()] = std::to_string(info.st_mode);
  }
  return tree;
}

// Gives each test a home inside a temporary folder, with the XDG folders and the legacy folder as
// paths only: nothing below `tmp` exists until a test makes it. Folders locked through
// make_read_only are remembered, so TearDown can unlock them before `tmp` is destroyed.
class AppFolderCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder: run as an unprivileged user";
  }
  // Modes given back, so the temporary folder can be removed.
  void TearDown() override {
    for (const fs::path& path : locked_) ::chmod(path.c_str(), 0755);
  }
  // Whatever has to lie inside the folder must be made before this call, since nothing can be
  // added afterwards. A folder that already exists is only given the new mode.
  void make_read_only(const fs::path& path) {
    fs::create_directories(path);
    ::chmod(path.c_str(), 0555);
    locked_.push_back(path);
  }

  // The order of these members matters: `home` is built from `tmp`, and the folders below from
  // `home`.
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const AppFolders xdg{testing::home_settings_dir(home), testing::home_data_dir(home)};
  const fs::path legacy = home / "Library/Application Support/com.kelvorsmods.app";
  const std::string user = current_user_name();
  std::vector<fs::path> locked_;
};

TEST_F(AppFolderCheckTest, SaysWhatKeepsEachFolderFromBeingWrittenAndHowToMendIt) {
  const fs::path& data = xdg.data_dir;
  const fs::path& settings = xdg.settings_dir;
  const std::string data_words = "The data folder " + data.string();
  const std::string settings_words = "The settings folder " + settings.string();
  const auto lock_not_a_file = [&](const std::string& what) {
    const fs::path lock = data / "instance.lock";
    return data_words + " holds " + lock.string() + ", which is " + what +
           ", not a file. Remove it (the app makes it again as a file) by running this in a terminal:\n  rm -r " +
           quoted(lock) + kAgain;
  };
  // The expected words are put together while the table is built, from path text alone. `arrange`
  // runs later, in the loop, so each case lays out its folders in a home that the case before has
  // cleared away.
  struct Case {
    const char* what;
    std::function<AppFolders()> arrange;
    std::string headline;  // empty: no problem
    std::string details;
  };
  const std::vector<Case> cases = {
      {"a first start in a home that can hold both",
       [&] {
         fs::create_directories(home);
         return xdg;
       },
       "", ""},
      {"both folders there and written before",
       [&] {
         // A folder with content and an ordinary instance.lock raise no problem, in contrast to
         // the cases below where the lock is a link or a folder.
         fs::create_directories(data / "backups/kfoo");
         fs::create_directories(settings);
         (void)write_file(settings / "settings.json", "{}");
         (void)write_file(data / "instance.lock", "");
         return xdg;
       },
       "", ""},
      {"a read-only data folder",
       [&] {
         make_read_only(data);
         return xdg;
       },
       kCantWriteData, data_words + read_only(data) + kAgain},
      {"a read-only XDG_DATA_HOME without the folder in it yet",
       [&] {
         // Only the parent is made and locked. The message has to blame the nearest folder that
         // exists, not the data folder that is still to be made.
         make_read_only(data.parent_path());
         return xdg;
       },
       kCantWriteData,
       data_words + " does not exist yet and cannot be made: " + (data.parent_path()).string() +
           read_only(data.parent_path()) + kAgain},
      {"an XDG_DATA_HOME that belongs to root",
       [&] {
         fs::create_directories(home);
         // Uses a real system folder, because an unprivileged test cannot make one that root owns.
         // Another user's folder calls for chown through sudo, as only the owner or root may
         // change a mode. The settings folder is missing too but raises nothing, since the home
         // can hold it.
         return AppFolders{settings, "/usr/share/com.kelvorsmods.app"};
       },
       kCantWriteData,
       "The data folder /usr/share/com.kelvorsmods.app does not exist yet and cannot be made: /usr/share belongs to "
       "root, not to you (" +
           user +
           "). A command run with sudo leaves files so. To give them back to you, run this in a terminal:\n  sudo "
           "chown -R " +
           user + ": '/usr/share'\nThen start Kelvor's Mods again."},
      {"a file where the data folder goes",
       [&] {
         fs::create_directories(data.parent_path());
         (void)write_file(data, "x");
         return xdg;
       },
       kCantWriteData,
       data_words + " is a file, not a folder. Move the file away or rename it.\nThen start Kelvor's Mods again."},
      {"a file where a folder above it goes",
       [&] {
         // Here the obstacle lies more than one level above the data folder, so the look upwards
         // has to go on past the missing folders until it meets the file.
         fs::create_directories(home);
         (void)write_file(home / ".local", "x");
         return xdg;
       },
       kCantWriteData,
       data_words + " does not exist yet and cannot be made: " + (home / ".local").string() +
           " is a file, not a folder. Move the file away or rename it.\nThen start Kelvor's Mods again."},
      {"instance.lock a link",
       [&] {
         // The link leads to an existing, writable file, so following it would show nothing wrong;
         // the check has to look at the link itself.
         fs::create_directories(data);
         (void)write_file(tmp.path() / "elsewhere", "");
         fs::create_symlink(tmp.path() / "elsewhere", data / "instance.lock");
         return xdg;
       },
       kCantWriteData, lock_not_a_file("a link")},
      {"instance.lock a folder",
       [&] {
         fs::create_directories(data / "instance.lock");
         return xdg;
       },
       kCantWriteData, lock_not_a_file("a folder")},
      {"a folder of the app's own it cannot write in",
       [&] {
         // The data folder stays writable and only a folder inside it is locked, so a look at the
         // top folder alone would miss this.
         fs::create_directories(data / "backups");
         make_read_only(data / "backups");
         return xdg;
       },
       kCantWriteData,
       data_words + " holds " + (data / "backups").string() + ", which" + read_only(data / "backups") + kAgain},
      {"a read-only settings folder",
       [&] {
         fs::create_directories(data);
         make_read_only(settings);
         return xdg;
       },
       "Kelvor's Mods can't start: it can't write to its settings folder.",
       settings_words + read_only(settings) + kAgain},
      {"both read-only, the data folder said first",
       [&] {
         // Both problems share one headline, then get one paragraph each, with the closing line
         // said once at the end.
         make_read_only(data);
         make_read_only(settings);
         return xdg;
       },
       "Kelvor's Mods can't start: it can't write to its data and settings folders.",
       data_words + read_only(data) + "\n" + settings_words + read_only(settings) + kAgain},
      {"the one folder of an earlier build, read-only",
       [&] {
         // The same path serves for settings and data, and has to be reported once, as the app's
         // folder.
         make_read_only(legacy);
         return AppFolders{legacy, legacy};
       },
       "Kelvor's Mods can't start: it can't write to its folder.",
       "The app's folder " + legacy.string() + read_only(legacy) + kAgain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AppFolders folders = c.arrange();
    // Taken after the case is laid out and right before the check, so a difference can only come
    // from the check.
    const auto before = tree_of(tmp.path());
    const std::vector<FolderProblem> problems = find_app_folder_problems(folders);
    EXPECT_EQ(tree_of(tmp.path()), before);  // it only looks
    if (c.headline.empty()) {
      EXPECT_TRUE(problems.empty()) << folder_problem_message(problems, user).details;
    } else {
      ASSERT_FALSE(problems.empty());
      const FolderProblemMessage message = folder_problem_message(problems, user);
      EXPECT_EQ(message.headline, c.headline);
      EXPECT_EQ(message.details, c.details);
    }
    // Called by hand between cases: entries cannot be removed from a folder of mode 0555, so the
    // modes have to come back before remove_all. The list is then cleared, as its paths are about
    // to vanish and the framework calls TearDown once more at the end.
    TearDown();
    locked_.clear();
    fs::remove_all(home);
    fs::remove_all(tmp.path() / "elsewhere");
  }
}

// A command whose write failed there names the folder as the start would, and asks to try again.
TEST_F(AppFolderCheckTest, ACommandsErrorNamesTheFolderAndAsksToTryAgain) {
  make_read_only(xdg.settings_dir);
  // Made so that the settings folder is the only problem to name.
  fs::create_directories(xdg.data_dir);
  EXPECT_EQ(folder_problem_command_error(find_app_folder_problems(xdg), user),
            "The settings folder " + xdg.settings_dir.string() + read_only(xdg.settings_dir) + "\nThen try again.");
}

// What a run as root leaves in a player's folder, as another user's entries look from a user
// namespace (where they belong to the overflow user): named, with the folder given back whole.
TEST_F(AppFolderCheckTest, AnEntryOfAnotherUsersInTheFolderIsNamed) {
  const fs::path& data = xdg.data_dir;
  fs::create_directories(data / "companion/kfoo");
  fs::create_directories(xdg.settings_dir);
  // The check has to run in a child process, where a failed expectation would not reach this one's
  // results. The child sends the text through the pipe and the parent compares it.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Read before the fork, because in a new user namespace without a mapping these calls return the
  // overflow ids.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    // Stays "-" if the namespace or one of the mounts is refused, which the parent takes as a
    // reason to skip.
    std::string answer = "-";
    // Alone in a user and mount namespace of its own, the child lays a folder that root owns (as
    // seen from here, the overflow user) into the data folder.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      // An unprivileged process may write gid_map only after setgroups is denied. Each stream is
      // closed at the end of its statement, so the files are written in this order. With uid 1000
      // the map reads "0 1000 1": the player's entries appear as user 0, and the real root, left
      // unmapped, as the overflow user.
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
      // Made private first, so the bind mount stays within this namespace. It goes away with the
      // child, and the parent's temporary folder can be removed as usual.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("/usr/share", (data / "companion/kfoo").c_str(), nullptr, MS_BIND, nullptr) == 0) {
        const std::vector<FolderProblem> problems = find_app_folder_problems(xdg);
        answer = folder_problem_message(problems, "player").details;
      }
    }
    (void)!::write(ends[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  char bytes[4096];
  // Reads until the child's end is closed, which shows only because the parent closed its own copy
  // of the writing end. Waiting for the child comes after, so an answer that fills the pipe cannot
  // block both.
  for (ssize_t got; (got = ::read(ends[0], bytes, sizeof bytes)) > 0;) answer.append(bytes, static_cast<size_t>(got));
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  if (answer == "-") GTEST_SKIP() << "no user namespaces here";
  // The name of the overflow user differs between systems, and without an entry the message falls
  // back to the number.
  const struct passwd* overflow = ::getpwuid(65534);
  const std::string owner = overflow != nullptr ? overflow->pw_name : "65534";
  EXPECT_EQ(answer, "The data folder " + data.string() + " holds " + (data / "companion/kfoo").string() +
                        ", which belongs to " + owner +
                        ", not to you (player). To give them back to you, run this in a terminal:\n  sudo chown -R "
                        "player: " +
                        quoted(data) + "\nThen start Kelvor's Mods again.");
}

TEST(AppFolderCheck, APathWithAQuoteIsQuotedForTheShell) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder: run as an unprivileged user";
  TempDir tmp;
  // Within single quotes a shell has no escape, so the quote has to be closed, an escaped one
  // added and the quoting opened again: it's becomes 'it'\''s.
  const fs::path data = tmp.path() / "it's here";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0555);
  const std::string details = folder_problem_message(find_app_folder_problems({data, data}), "me").details;
  ::chmod(data.c_str(), 0755);
  // The line breaks at both ends of the searched text make sure that the command stands alone on
  // its line, ready to be copied.
  EXPECT_NE(details.find("\n  chmod -R u+rwX '" + tmp.path().string() + "/it'\\''s here'\n"), std::string::npos)
      << details;
}

}  // namespace
}  // namespace km
