/*
 * Checks how whole files are read and how the two writers that go through a temporary file behave,
 * using real files in temporary folders. The main writer test is a table: both writers meet the
 * same cases, and afterwards the folder is read back into one map of names and bytes, so a
 * leftover temporary file or a damaged target shows up as a difference. Failures come from the
 * system itself: a file size limit, a folder in the target's place, a missing parent folder and a
 * folder without write permission. The expected texts carry the system's wording and error number.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/child_answer.h"
#include "support/temp_dir.h"

namespace km {
namespace {

TEST(ReadFileBytes, ReadsWholeFilesOfAnySizeAndFilesThatDoNotTellTheirSize) {
  testing::TempDir dir;
  std::string big(300000, '\0');
  // The pattern repeats every 251 bytes, which does not line up with buffers sized in powers of
  // two, so a block read twice or in the wrong place changes the contents. For example, i = 36
  // gives 252 % 251 = 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  for (const std::string& contents : {std::string(), std::string("x"), big}) {
    ASSERT_TRUE(write_file(dir.path() / "f", contents).ok());
    auto read = read_file_bytes(dir.path() / "f");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, contents);
  }
  // Files of the proc file system say they are empty and are not.
  auto status = read_file_bytes("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error();
  // A field name from the middle of the text shows that real content was read, where trusting the
  // reported size of 0 would give an empty success.
  EXPECT_NE(status->find("Umask:"), std::string::npos);

  auto missing = read_file_bytes(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Every file in a folder with its bytes.
std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto bytes = read_file_bytes(entry.path());
    // An entry that cannot be read, such as a folder, stays in the map with its error text in
    // angle brackets; the "rename fails" case expects exactly that for its target.
    files[entry.path().filename().string()] = bytes.ok() ? *bytes : "<" + bytes.error() + ">";
  }
  return files;
}

// The writer's answer in a child process whose files may hold at most `size_limit` bytes, so a
// write fails half-way as on a full disk.
std::string answer_with_size_limit(const std::function<Status()>& write, rlim_t size_limit) {
  return testing::answer_in_child([&] {
           // Set inside the child and before the write: the limit holds for a whole process, so in
           // the test process it would also hit later files.
           testing::cap_file_size(size_limit);
           const Status written = write();
           return written.ok() ? std::string("written") : written.error();
         })
      .text;
}

// Both writers through a temporary file: what they answer and what the folder holds afterwards.
// A failure at any step leaves the target as it was and no temporary file behind.
TEST(WriteThroughTemporary, ReplacesTheTargetWholeOrLeavesItAsItWas) {
  using Files = std::map<std::string, std::string>;
  // These are 37 bytes against a limit of 8, so the data cannot be completed and the old target
  // has to survive.
  const std::string big = "new bytes, more than the limit allows";
  struct Writer {
    const char* name;
    Status (*write)(const std::filesystem::path&, std::string_view);
  } writers[] = {{"atomically", write_file_atomically}, {"replacing", write_file_replacing}};
  struct Case {
    const char* name;
    std::string bytes;
    bool target_is_folder;
    rlim_t size_limit;  // 0: none
    std::string answer;
    Files after;
  } cases[] = {
      {"new bytes", "new", false, 0, "written", {{"target", "new"}}},
      {"nothing", "", false, 0, "written", {{"target", ""}}},
      {"write fails half-way", big, false, 8, "File too large (os error 27)", {{"target", "old"}}},
      {"rename fails", "new", true, 0, "Is a directory (os error 21)", {{"target", "<Is a directory (os error 21)>"}}},
  };
  for (const Writer& w : writers) {
    for (const Case& c : cases) {
      testing::TempDir tmp;
      const auto target = tmp.path() / "target";
      if (c.target_is_folder) {
        // The inner folder proves later that the target was neither replaced nor emptied; renaming
        // a file onto a folder is refused with EISDIR (21).
        std::filesystem::create_directories(target / "kept");
      } else {
        ASSERT_TRUE(write_file(target, "old").ok());
      }
      const auto write = [&] { return w.write(target, c.bytes); };
      std::string answer;
      if (c.size_limit != 0) {
        answer = answer_with_size_limit(write, c.size_limit);
      } else {
        const Status written = write();
        answer = written.ok() ? "written" : written.error();
      }
      EXPECT_EQ(answer, c.answer) << w.name << ": " << c.name;
      EXPECT_EQ(files_in(tmp.path()), c.after) << w.name << ": " << c.name;
      if (c.target_is_folder) {
        EXPECT_TRUE(std::filesystem::is_directory(target / "kept")) << w.name;
      }
    }
    // Neither writer makes missing parent folders: the system's ENOENT comes back as the answer.
    EXPECT_EQ(w.write(std::filesystem::path("/nonexistent/folder/target"), "new").error(),
              "No such file or directory (os error 2)")
        << w.name;
  }
}

TEST(WriteThroughTemporary, AFolderThatCannotBeWrittenKeepsItsTarget) {
  // Permission bits do not stop root, so the write would succeed and the expected refusal would
  // not come.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder";
  for (auto write : {write_file_atomically, write_file_replacing}) {
    testing::TempDir tmp;
    const auto target = tmp.path() / "target";
    ASSERT_TRUE(write_file(target, "old").ok());
    ::chmod(tmp.path().c_str(), 0555);
    // Mode 0555 lets the folder be listed and entered but takes no new names, so no temporary file
    // can be made beside the target. The mode goes back right after the write, so that the
    // folder's contents can be removed again.
    const Status written = write(target, "new");
    ::chmod(tmp.path().c_str(), 0755);
    EXPECT_EQ(written.ok() ? "written" : written.error(), "Permission denied (os error 13)");
    EXPECT_EQ(files_in(tmp.path()), (std::map<std::string, std::string>{{"target", "old"}}));
  }
}

}  // namespace
}  // namespace km
