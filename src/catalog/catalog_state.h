// The catalog's own state: the loaded catalog, the record of the last catalog request, and how
// the rows read what AddOns and the backups hold. The application keeps one for its whole life
// (src/app); a test builds its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/installed_state.h"
#include "catalog/records.h"

namespace km {

// The record of the last catalog request.
struct CatalogFetch {
  uint64_t at = 0;  // seconds since the Unix epoch, taken just before the request
  std::optional<std::string> error;
};

struct CatalogState {
  explicit CatalogState(std::shared_ptr<const InstalledState> installed_state)
      : installed_state(std::move(installed_state)) {}
  CatalogState(const CatalogState&) = delete;
  CatalogState& operator=(const CatalogState&) = delete;

  // How the rows read what AddOns and the backups hold: the add-on code's answer, which the
  // application puts here (addons/addon_installed_state.h). Never null; a test may put its own.
  std::shared_ptr<const InstalledState> installed_state;

  std::mutex entries_mutex;
  std::vector<CatalogEntry> entries;

  std::mutex last_fetch_mutex;
  std::optional<CatalogFetch> last_fetch;
};

}  // namespace km
