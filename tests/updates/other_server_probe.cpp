// A program built with another update server's address (-DKM_UPDATER_ENDPOINT, through a library of
// build values of its own; tests/updates/CMakeLists.relaunch.cmake): it prints, one per line, the
// manifest addresses the update check asks on the stable and the beta channel (without their
// cache-busting parameter), and what the check and the release history answer with nothing
// listening there, each error naming the address it asked.
#include <cstdio>
#include <string>

#include "core/app_state.h"
#include "core/http.h"
#include "updates/app_update.h"
#include "updates/release_notes.h"

int main() {
  km::Settings settings;
  const auto without_query = [](const std::string& url) { return url.substr(0, url.find('?')); };
  std::printf("stable %s\n", without_query(km::app_update_manifest_url(settings)).c_str());
  settings.beta = true;
  std::printf("beta %s\n", without_query(km::app_update_manifest_url(settings)).c_str());

  static km::AppState state;  // like the program's, never destroyed
  state.app_version = "0.1.23";
  state.http = km::make_http_client(km::default_http_client_options()).value();
  auto updater = km::AppUpdater::shipped(state);
  if (!updater.ok()) {
    std::printf("updater %s\n", updater.error().c_str());
    return 1;
  }
  auto checked = km::check_app_update(state, **updater);
  std::printf("check %s\n", checked.ok() ? "answered" : checked.error().c_str());
  auto history = km::app_whats_new(state, "0.1.24");
  std::printf("history %s\n", history.ok() ? "answered" : history.error().c_str());
  return 0;
}
