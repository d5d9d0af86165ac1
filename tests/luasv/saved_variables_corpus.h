// SavedVariables texts shaped like the ones the game writes for the maker's add-ons: bracketed
// string keys, tab indentation, "-- [n]" comments after positional entries, a bug queue keyed by
// report id, error logs with escaped stack texts. The fuzz seed corpus, the reader's own tests and
// the benchmark all take their input from here. Output is fixed for a given seed, and is also
// valid Lua, so the benchmark can hand the same file to the Lua interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace km::luasv_corpus {

// splitmix64: the same numbers on every machine and standard library.
class Numbers {
 public:
  explicit Numbers(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t bound) { return next() % bound; }
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t state_;
};

inline std::string report_id(Numbers& n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id = n.below(8) == 0 ? "test-" : "";
  const size_t length = 10 + n.below(12);
  for (size_t i = 0; i < length; ++i) id += kAlphabet[n.below(sizeof kAlphabet - 1)];
  return id;
}

inline void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth), '\t'); }

// One report as the bug window stores it.
inline void append_report(std::string& out, Numbers& n, const std::string& id, int depth) {
  static const char* const kWords[] = {"the",    "quest", "tracker", "frame",  "does", "not",
                                       "update", "after", "looting", "a",      "rare", "map",
                                       "pin",    "stays", "when",    "zoning", "é",    "ü"};
  static const char* const kCategories[] = {"ui", "quests", "map", "combat", "other"};
  static const char* const kFiles[] = {"Core.lua", "Tracker.lua", "Map/Pins.lua", "Options.lua"};
  indent(out, depth);
  out += "[\"" + id + "\"] = {\n";
  indent(out, depth + 1);
  out += "[\"id\"] = \"" + id + "\",\n";
  indent(out, depth + 1);
  out += "[\"text\"] = \"";
  const size_t words = 3 + n.below(20);
  for (size_t i = 0; i < words; ++i) out += std::string(i ? " " : "") + n.pick(kWords);
  if (n.below(3) == 0) out += "\\n\\\"quoted\\\" line";
  out += "\",\n";
  indent(out, depth + 1);
  out += "[\"category\"] = \"" + std::string(n.pick(kCategories)) + "\",\n";
  indent(out, depth + 1);
  out += "[\"at\"] = " + std::to_string(1'700'000'000 + n.below(50'000'000)) + ",\n";
  indent(out, depth + 1);
  out += "[\"zoneScale\"] = " + std::to_string(n.below(100)) + "." + std::to_string(n.below(1000)) + ",\n";
  indent(out, depth + 1);
  out += std::string("[\"inCombat\"] = ") + (n.below(2) ? "true" : "false") + ",\n";
  indent(out, depth + 1);
  out += "[\"position\"] = {\n";
  for (int i = 1; i <= 3; ++i) {
    indent(out, depth + 2);
    if (n.below(2)) out += '-';
    out += std::to_string(n.below(10000));
    out += '.';
    out += std::to_string(n.below(100));
    out += ", -- [" + std::to_string(i) + "]\n";
  }
  indent(out, depth + 1);
  out += "},\n";
  indent(out, depth + 1);
  out += "[\"stack\"] = \"Interface\\\\AddOns\\\\KelvorsQuorral\\\\" + std::string(n.pick(kFiles)) + ":" +
         std::to_string(1 + n.below(900)) + ": attempt to index a nil value\",\n";
  indent(out, depth + 1);
  out += "[\"addons\"] = {\n";
  const size_t addons = 1 + n.below(4);
  for (size_t i = 1; i <= addons; ++i) {
    indent(out, depth + 2);
    out += "\"KelvorsAddon" + std::to_string(n.below(30)) + "\", -- [" + std::to_string(i) + "]\n";
  }
  indent(out, depth + 1);
  out += "},\n";
  indent(out, depth);
  out += "},\n";
}

inline std::string bug_queue_variable(Numbers& n, const std::string& name, size_t reports) {
  std::string out = name + " = {\n\t[\"version\"] = 3,\n\t[\"queue\"] = {\n";
  for (size_t i = 0; i < reports; ++i) append_report(out, n, report_id(n), 2);
  out += "\t},\n}\n";
  return out;
}

inline std::string settings_variable(Numbers& n, const std::string& name) {
  std::string out = name + " = {\n\t[\"profileKeys\"] = {\n\t\t[\"Thrall - Quorral\"] = \"Default\",\n\t},\n";
  out += "\t[\"profiles\"] = {\n\t\t[\"Default\"] = {\n";
  out += "\t\t\t[\"scale\"] = " + std::to_string(n.below(3)) + ".75,\n";
  out += "\t\t\t[\"minimap\"] = {\n\t\t\t\t[\"hide\"] = false,\n\t\t\t\t[\"minimapPos\"] = 201.5,\n\t\t\t},\n";
  out += "\t\t\t[\"hidden\"] = {\n\t\t\t\t[12] = true,\n\t\t\t\t[0x1F] = true,\n\t\t\t},\n";
  out += "\t\t},\n\t},\n\t[\"lastSeen\"] = nil,\n}\n";
  return out;
}

inline std::string error_log_variable(Numbers& n, const std::string& name, size_t errors) {
  std::string out = name + " = {\n";
  for (size_t i = 1; i <= errors; ++i) {
    out += "\t{\n\t\t[\"message\"] = \"Interface/AddOns/KelvorsQuorral/Core.lua:" + std::to_string(n.below(500)) +
           ": bad argument #1 to 'format'\",\n\t\t[\"count\"] = " + std::to_string(1 + n.below(40)) +
           ",\n\t\t[\"time\"] = " + std::to_string(1'700'000'000 + n.below(1'000'000)) + ",\n\t}, -- [" +
           std::to_string(i) + "]\n";
  }
  out += "}\n";
  return out;
}

// Small files for the fuzzer to start from, each a different shape the reader must handle.
inline std::vector<std::pair<std::string, std::string>> seed_files() {
  Numbers n(19);
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("bug-queue.lua", bug_queue_variable(n, "KelvorsQuorralBugs", 2));
  files.emplace_back("settings.lua", settings_variable(n, "KelvorsQuorralDB"));
  files.emplace_back("errors.lua", error_log_variable(n, "KelvorsQuorralErrors", 3));
  // A queue stored as a plain list, with a long string holding a "]]".
  files.emplace_back("bug-list.lua", "KelvorsMapBugs = {\n\t{\n\t\t[\"id\"] = \"" + report_id(n) +
                                         "\",\n\t\t[\"text\"] = [=[\nLong text\nwith ]] inside]=],\n"
                                         "\t\t[\"time\"] = 1700000000,\n\t}, -- [1]\n}\n");
  files.emplace_back(
      "comments.lua",
      "-- written by the game\n--[[ a block\ncomment ]]\nKelvorsFlags = {\n\ttrue, -- [1]\n\tfalse, -- [2]\n"
      "\tnil, -- [3]\n}\nKelvorsNote = [==[a ]] b]==]\nKelvorsEscapes = \"\\65\\t\\\\\\195\\169\"\n");
  files.emplace_back("mixed.lua",
                     "KelvorsMixed = {\n\t\"first\", -- [1]\n\tname = 'plain',\n\t[3] = 0x10,\n\t[1.5] = -2.5e3,\n"
                     "\t[true] = {},\n}\n");
  files.emplace_back("empty.lua", "");
  return files;
}

// A file of at least `min_bytes`: a settings table, an error log and a large bug queue.
inline std::string large_file(size_t min_bytes) {
  Numbers n(20);
  std::string out = settings_variable(n, "KelvorsQuorralDB");
  out += error_log_variable(n, "KelvorsQuorralErrors", 50);
  out += "KelvorsQuorralBugs = {\n\t[\"version\"] = 3,\n\t[\"queue\"] = {\n";
  const std::string tail = "\t},\n}\n";
  while (out.size() + tail.size() < min_bytes) append_report(out, n, report_id(n), 2);
  out += tail;
  return out;
}

}  // namespace km::luasv_corpus
