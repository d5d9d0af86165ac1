// The records the companion manager keeps: how a run ended, what the watchdog needs to keep a
// companion running, the cached pid-file check and the Python found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/records.h"
#include "companion/companion_config.h"
#include "core/json_read.h"

namespace km {

// How the latest run of a companion ended, as this application saw it.
struct LastExit {
  std::string reason;
  std::vector<std::string> tail;  // the log's last lines
  bool clean = false;             // exit code 0
  bool operator==(const LastExit&) const = default;
};

// {"reason":…,"clean":…,"tail":[…]}
ordered_json last_exit_json(const LastExit& exit);

// Present while this application keeps the companion running.
struct RestartSpec {
  Companion companion;
  std::vector<CompanionInstant> stops;  // unexpected stops within the window
  std::optional<std::string> game_dir;
  CompanionInstant started_at;
  std::optional<CompanionInstant> restart_at;
  // Which tracked start this record belongs to (the manager counts them): a relaunch decided for
  // one start never touches the record of a later one.
  uint64_t start = 0;
};

// The latest check of a companion started elsewhere, through its pid file.
struct PidFileCheck {
  CompanionInstant checked_at;
  bool running = false;
  uint32_t pid = 0;  // meaningful only while running
};

// The Python interpreter found for a companion.
struct PythonInfo {
  std::string path;                  // the command words joined by spaces
  std::string version;               // the first line the probe printed, trimmed
  std::vector<std::string> command;  // the program, then its extra words
  bool operator==(const PythonInfo&) const = default;
};

// {"path":…,"version":…}
ordered_json python_info_json(const PythonInfo& info);

// One Python lookup's answer: an interpreter or the text for the user.
struct PythonLookup {
  std::optional<PythonInfo> info;
  std::string problem;
  bool operator==(const PythonLookup&) const = default;
};

struct CachedPythonLookup {
  CompanionInstant at;
  PythonLookup lookup;
};

}  // namespace km
