// Every text the add-on installation answers, in one place.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace km::addons_texts {

// Install, rollback and uninstall.
inline std::string zip_lacks_main_folder(std::string_view main) {
  return "the zip has no " + std::string(main) + " folder";
}
inline std::string could_not_set_aside(std::string_view folder, std::string_view error) {
  return "could not set " + std::string(folder) + " aside: " + std::string(error);
}
inline std::string could_not_install(std::string_view folder, std::string_view error) {
  return "could not install " + std::string(folder) + ": " + std::string(error);
}
inline std::string could_not_restore(std::string_view folder, std::string_view error) {
  return "could not restore " + std::string(folder) + ": " + std::string(error);
}
inline std::string could_not_remove(std::string_view folder, std::string_view error) {
  return "could not remove " + std::string(folder) + ": " + std::string(error);
}
// The new state stands, but what it replaced could not be copied into the data folder's backups.
inline std::string backup_lost_on_install(std::string_view error) {
  return "The new version is installed, but the version it replaced could not be kept as a backup: " +
         std::string(error);
}
inline std::string backup_lost_on_rollback(std::string_view error) {
  return "The earlier version is back, but the version it replaced could not be kept as a backup: " +
         std::string(error);
}
// Said after the rollback's answer for each of the user's keep files that could go neither back
// into the game nor into the backup.
inline std::string keep_file_kept_at(std::string_view keep, std::string_view place) {
  return "Your own " + std::string(keep) +
         " could not be put back into the game or kept in the backup, so it was kept at " + std::string(place) + ".";
}
// An answer followed by those sentences: `kept` holds the keep path and the place of each.
inline std::string with_keep_files_kept(std::string answer,
                                        const std::vector<std::pair<std::string, std::string>>& kept) {
  if (kept.empty()) return answer;
  answer += ".";
  for (const auto& [keep, place] : kept) answer += " " + keep_file_kept_at(keep, place);
  return answer;
}
// A keep file of the user's that the install would carry over but cannot read.
inline std::string keep_file_unreadable(std::string_view keep, std::string_view place, std::string_view error) {
  return "Your own " + std::string(keep) + " (" + std::string(place) +
         ") cannot be read, so it could not be kept and nothing was changed: " + std::string(error);
}
// A keep file of the player's that cannot be saved in the data folder's store before its folder moves.
inline std::string keep_file_not_saved(std::string_view keep, std::string_view error) {
  return "Your own " + std::string(keep) +
         " could not be saved in the data folder, so nothing was changed: " + std::string(error);
}
// Said after an answer for the folders of the mod that stay in AddOns because another installed mod ships them.
inline std::string folders_stay_for(const std::vector<std::string>& folders, const std::vector<std::string>& mods) {
  const auto listed = [](const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
  };
  return listed(folders) + (folders.size() == 1 ? " stays" : " stay") + " in AddOns: " + listed(mods) +
         (mods.size() == 1 ? " uses " : " use ") + (folders.size() == 1 ? "it" : "them") + " too.";
}
inline std::string no_earlier_version(std::string_view name) {
  return "there is no earlier version of " + std::string(name) + " to go back to";
}
inline constexpr std::string_view kBackupEmpty = "the backup is empty";
inline std::string not_installed(std::string_view name) { return std::string(name) + " is not installed"; }

// Commands.
inline constexpr std::string_view kNoDownload = "There is no download for this mod right now.";
inline constexpr std::string_view kReloadAdvice = "Type /reload in game to load the new version.";
inline constexpr std::string_view kCompanionRestarted = "The companion was restarted on the new version.";
inline std::string companion_update_failed(std::string_view error) {
  return "The addon is updated, but the companion could not be updated: " + std::string(error);
}
inline constexpr std::string_view kTaskEnded = "The operation stopped before it finished. Try it again.";
inline std::string not_optional_part(std::string_view folder) {
  return std::string(folder) + " is not an optional part of this mod.";
}
inline std::string not_plain_folder(std::string_view name) { return std::string(name) + " is not a plain folder name"; }
inline std::string mod_busy(std::string_view folder, std::string_view mod_name) {
  return std::string(folder) + " belongs to " + std::string(mod_name) +
         ", which is busy with another action right now. Try again when it has finished.";
}
inline std::string folder_busy(std::string_view folder) {
  return std::string(folder) + " is being changed by another action right now. Try again when it has finished.";
}
inline constexpr std::string_view kNoCurrentMod = "no current mod";

// Intent records of file operations and their recovery.
inline constexpr std::string_view kOperationRecordOutOfRange = "the record counts more steps than it lists";
inline std::string unknown_step_kind(std::string_view kind) { return "unknown step kind " + std::string(kind); }
inline std::string recovery_failed(std::string_view record, std::string_view error) {
  return "an interrupted operation (" + std::string(record) +
         ") could not be carried to its end: " + std::string(error);
}
inline std::string operation_pending(std::string_view error) {
  return "An earlier operation on this mod is not finished and could not be completed: " + std::string(error);
}

}  // namespace km::addons_texts
