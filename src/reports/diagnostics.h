// The diagnostics text: one block of plain lines about the application, the game installs, the
// catalog, every catalog mod with its companion and the last crash, for the user to paste into a
// message to the maker. The user's home folder and name are taken out; the text also goes to the
// clipboard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"
#include "reports/report_services.h"

namespace km {

struct AppState;
struct CatalogState;

// What the text reads from the computer around the application. The shipped program uses
// real_diagnostics_sources(); tests pass their own.
struct DiagnosticsSources {
  // Blocking, awaited on the blocking pool: true when the game runs or the check cannot tell.
  std::function<bool(AppState&)> game_running;
  // The flavor folders found on this computer, in search order.
  std::function<std::vector<std::filesystem::path>()> game_folders;
  // The operating system, its version and the architecture.
  std::function<std::string()> system_text;
  // Whole seconds since 1970; 0 when the clock reads earlier.
  std::function<uint64_t()> now_seconds;
};

DiagnosticsSources real_diagnostics_sources();

// The text, every line ending in a line feed, before the user name is scrubbed. Never fails.
std::string diagnostics_text(AppState& state, CatalogState& catalog, const ReportServices& services,
                             const std::optional<std::string>& app_update, const DiagnosticsSources& sources);

// The scrubbed text, also written to the clipboard (whatever goes wrong there is ignored).
std::string diagnostics(AppState& state, CatalogState& catalog, const ReportServices& services,
                        const std::optional<std::string>& app_update,
                        const DiagnosticsSources& sources = real_diagnostics_sources());
// {appUpdate: text or null} -> the text.
Result<ordered_json> diagnostics_command(AppState& state, CatalogState& catalog, const ReportServices& services,
                                         const json& args);

}  // namespace km
