// What an install, update, rollback or uninstall changed, and the reply the page gets for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_read.h"

namespace km {

// A folder of the mod that an operation left in AddOns because another installed mod ships it.
struct KeptFolder {
  std::string folder;
  std::string mod;  // the other mod's name
  bool operator==(const KeptFolder&) const = default;
};

struct InstallOutcome {
  std::optional<std::string> old_version;
  std::optional<std::string> new_version;
  bool restart_needed = false;  // new folders and changed TOC files are read only when the game starts
  std::vector<std::string> folders;
  // Not part of the reply's outcome: the command says it in the reply's note.
  std::vector<KeptFolder> kept_for_others;
  bool operator==(const InstallOutcome&) const = default;
};

struct InstallReply {
  InstallOutcome outcome;
  std::optional<std::string> changelog;
  std::optional<std::string> note;
  bool operator==(const InstallReply&) const = default;
};

ordered_json install_outcome_to_json(const InstallOutcome& outcome);
ordered_json install_reply_to_json(const InstallReply& reply);
// The compact JSON text of the reply: {"outcome":{...},"changelog":...,"note":...}.
std::string write_install_reply_json(const InstallReply& reply);

}  // namespace km
