/*
 * Runs the search for a usable Python against shell scripts in a temporary folder that act as
 * interpreters. Each script adds a line to its own .runs file when started, so a test can tell
 * which candidates were probed and how often. The last test goes through CompanionManager with a
 * manual clock, where the same counts show whether an answer came from the cache or from a new
 * search.
 */
#include "companion/python_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "companion/companion_manager.h"
#include "companion_fixtures.h"

namespace km {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(ParsePythonVersion, ReadsMajorAndMinorAsNumbers) {
  // Each part counts only if all of it reads as a 32-bit number, with a leading plus allowed;
  // otherwise that part alone becomes 0. So "3.10rc1" gives {3, 0}, "-3.1" gives {0, 1}, and
  // 4294967296, one past the largest value, gives 0. Parts after the second are ignored.
  const std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> cases = {
      {"3.10", {3, 10}},
      {"3.9.6", {3, 9}},
      {"3", {3, 0}},
      {"+3.+10", {3, 10}},
      {"3.10rc1", {3, 0}},
      {"", {0, 0}},
      {"x.y", {0, 0}},
      {"-3.1", {0, 1}},
      {"3.4294967296", {3, 0}},
      {"4294967295.1", {4294967295u, 1}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_python_version(text), expected);
  }
}

// Fake interpreters: shell scripts that print a version (and count their runs), or misbehave.
class FakePythons : public ::testing::Test {
 protected:
  std::string python(const std::string& name, const std::string& body) {
    const auto path = folder.path() / ("km-fake-python-" + name);
    // The run is noted before the body, so a script that fails or hangs is counted too. The quotes
    // around the path are needed for names with a space.
    testing::write_text(path, "#!/bin/sh\necho run >> '" + (folder.path() / (name + ".runs")).string() + "'\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string version_of(const std::string& name, const std::string& version) {
    return python(name, "echo '" + version + "'\necho /somewhere/python\n");
  }
  // A script that was never started has no .runs file; that has to count as 0 runs.
  int runs(const std::string& name) {
    const std::string text = testing::read_text(folder.path() / (name + ".runs"));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  PythonSearch search(std::vector<std::string> files) {
    PythonSearch s;
    s.variable = "KM_TEST_PYTHON";
    // Captures the list by value, since the parameter is gone by the time the search calls this.
    s.files = [files] { return files; };
    return s;
  }
  TempDir folder;
  // Keeps a value from the surrounding environment from adding a candidate ahead of the listed
  // ones.
  ScopedEnv no_variable{"KM_TEST_PYTHON", std::nullopt};
};

TEST_F(FakePythons, AcceptsTheFirstNewEnoughInProbeOrder) {
  const std::string old39 = version_of("old", "3.9.18");
  const std::string new312 = version_of("new", "  3.12.4  ");
  const std::string never = version_of("never", "3.13.0");
  // 3.9.18 is too old and "missing" cannot start, so the third candidate wins with the spaces
  // around its version trimmed. The search stops there, which the zero runs of "never" show.
  auto found = find_python("3.10", search({old39, folder.path() / "missing", new312, never}), {});
  ASSERT_TRUE(found.info.has_value()) << found.problem;
  EXPECT_EQ(*found.info, (PythonInfo{new312, "3.12.4", {new312}}));
  EXPECT_EQ(runs("never"), 0);
  EXPECT_EQ(python_info_json(*found.info).dump(), R"({"path":")" + new312 + R"(","version":"3.12.4"})");
}

TEST_F(FakePythons, TheTwoTextsNameTheOlderOnesInProbeOrder) {
  const std::string a = version_of("a", "3.9.6");
  const std::string silent = python("silent", "");
  // Prints a version that would do but exits with 1, so its output must not count.
  const std::string failing = python("failing", "echo 3.12.0\nexit 1\n");
  const std::string b = version_of("b", "2.7.18");
  ScopedEnv variable("KM_TEST_PYTHON", b);
  // The variable's candidate is probed before the listed ones, so 2.7.18 is named ahead of 3.9.6.
  // The silent and failing scripts gave no usable version and are left out.
  EXPECT_EQ(find_python("3.10", search({a, silent, failing}), {}).problem,
            "The companion needs Python 3.10 or newer; this computer has only older ones (" + b + " is 2.7.18, " + a +
                " is 3.9.6). Get a newer one from python.org.");
  EXPECT_EQ(find_python("3.10", search({silent, failing}), {}).problem,
            "The companion needs Python 3.10 or newer; this computer has only older ones (" + b +
                " is 2.7.18). Get a newer one from python.org.");
  ScopedEnv unset("KM_TEST_PYTHON", std::nullopt);
  EXPECT_EQ(
      find_python("3.10.0", search({silent, failing}), {}).problem,
      "Python 3.10.0 or newer is not installed, so the companion cannot run. Get it from python.org, then come back.");
}

TEST_F(FakePythons, TheVariableComesFirstVerbatimAndMajorNumbersDecide) {
  // 4.0 passes a minimum of 3.10 although its minor number is smaller, because the major numbers
  // are compared first.
  const std::string spaced = version_of("with space", "4.0.1");
  ScopedEnv variable("KM_TEST_PYTHON", spaced);  // one word, spaces and all
  auto found = find_python("3.10", search({version_of("listed", "3.11.0")}), {});
  ASSERT_TRUE(found.info.has_value()) << found.problem;
  EXPECT_EQ(found.info->command, std::vector<std::string>{spaced});
  EXPECT_EQ(found.info->version, "4.0.1");
  EXPECT_EQ(runs("listed"), 0);

  ScopedEnv empty("KM_TEST_PYTHON", "");  // a candidate that cannot start
  EXPECT_EQ(
      find_python("3.10", search({}), {}).problem,
      "Python 3.10 or newer is not installed, so the companion cannot run. Get it from python.org, then come back.");
}

TEST_F(FakePythons, AHangingCandidateIsKilledWithinItsLimitAndSkipped) {
  const std::string hanging = python("hanging", "sleep 30\n");
  const std::string good = version_of("good", "3.10.0");
  CompanionTimings timings;
  // Far below the script's 30 s sleep, so the 10 s bound at the end fails if the search waits for
  // the script to finish.
  timings.python_probe_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto found = find_python("3.10", search({hanging, good}), timings);
  ASSERT_TRUE(found.info.has_value()) << found.problem;
  EXPECT_EQ(found.info->path, good);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(FakePythons, CacheBoundariesOnTheManualClock) {
  auto clock = std::make_shared<testing::ManualClock>();
  const std::string good = version_of("good", "3.11.2");
  std::string present = good;
  CompanionConfig config = testing::test_config(clock, {});
  config.python = search({});
  // Captured by reference, so the test can swap the candidate between searches. `present` has to
  // outlive the manager, hence its earlier declaration.
  config.python.files = [&present] { return std::vector<std::string>{present}; };
  CompanionManager manager(config);

  EXPECT_TRUE(python_for_companion(manager, "3.10", false).info.has_value());
  EXPECT_EQ(runs("good"), 1);
  // One millisecond short of 600 s the answer is still the cached one. Using it does not renew it:
  // one more millisecond brings the age, counted from the first search, to 600 s and a second run.
  clock->advance(std::chrono::milliseconds(599'999));
  EXPECT_TRUE(python_for_companion(manager, "3.10", false).info.has_value());
  EXPECT_EQ(runs("good"), 1);
  clock->advance(std::chrono::milliseconds(1));  // 600 s
  EXPECT_TRUE(python_for_companion(manager, "3.10", false).info.has_value());
  EXPECT_EQ(runs("good"), 2);
  EXPECT_TRUE(python_for_companion(manager, "3.10", true).info.has_value());  // refresh: at once
  EXPECT_EQ(runs("good"), 3);

  // An error is kept for 19 s and searched again at 20 s; the key is the text as given.
  present = (folder.path() / "gone").string();
  // "3.9" has no cached answer, although the 3.11.2 found for "3.10" would satisfy it, so this
  // searches and keeps the error.
  EXPECT_FALSE(python_for_companion(manager, "3.9", false).info.has_value());
  present = good;
  clock->advance(std::chrono::seconds(19));
  EXPECT_FALSE(python_for_companion(manager, "3.9", false).info.has_value());
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(python_for_companion(manager, "3.9", false).info.has_value());
}

}  // namespace
}  // namespace km
