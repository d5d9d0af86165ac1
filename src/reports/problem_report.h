// The problem report the user writes in the page's "Report a problem" form: about the application,
// one catalog mod, or "unsure"; with the mods' recent error messages and up to two screenshots;
// sent at once, never queued.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.h"
#include "core/json_read.h"
#include "core/result.h"
#include "game/game_running.h"

namespace km {

struct AppState;
struct CatalogState;
struct ReportsState;

// Error entries a report carries at most, per mod and in all.
inline constexpr size_t kMaxReportErrors = 10;
// The report's text is cut to this many Unicode scalar values.
inline constexpr size_t kMaxReportTextLength = 2000;

// The first `count` Unicode scalar values of UTF-8 text (the whole text when it is shorter).
std::string_view first_scalar_values(std::string_view text, size_t count);

// The mod's installed version in the AddOns folder says whether it is installed; no folder: not.
bool mod_is_installed(const std::optional<std::filesystem::path>& addons_dir, const CatalogMod& mod);
std::vector<const CatalogMod*> installed_mods(const std::vector<CatalogMod>& mods,
                                              const std::optional<std::filesystem::path>& addons_dir);
void keep_first_ten(std::vector<json>& entries);

// The mod's error entries from every account's SavedVariables under the flavor folder: the
// newest entry of each message, newest first, at most ten, each with `mod` set to the mod's id.
// Unreadable or unparsable files and an unsafe bug source give nothing.
std::vector<json> collect_mod_errors(const std::filesystem::path& flavor_dir, const CatalogMod& mod);

// "[test-]{app | {mod id}-launcher | unsure-launcher}-{number}".
std::string problem_report_id(bool test, std::string_view target, std::string_view number);

// {target, text, test, includeErrors, screenshots} -> SendResult. The lister is the game check's
// (tests pass fake ones).
Result<ordered_json> report_problem(AppState& state, CatalogState& catalog, ReportsState& reports, const json& args,
                                    const ProcessLister& lister);
Result<ordered_json> report_problem_command(AppState& state, CatalogState& catalog, ReportsState& reports,
                                            const json& args);

}  // namespace km
