// The update alerts as the window application shows them: update_alerts with the GTK backend's
// own desktop notifications (no window is needed for those), against whatever notification
// daemon the session bus has. Its one argument is a folder for the settings; it announces two
// mods, prints how many notifications it asked for, and ends when its standard input closes (the
// notifications are shown meanwhile, on their own thread).
#include <unistd.h>

#include <cstdio>

#include "core/app_state.h"
#include "core/idle_shell.h"
#include "shell/gtk/gtk_internal.h"
#include "support/test_app_state.h"
#include "updates/update_alerts.h"

namespace {

class NotifyingShell final : public km::IdleShell {
 public:
  void post_to_main(std::function<void()> work) override { work(); }
  void notify(const std::string& title, const std::string& body) override {
    km::gtk::post_desktop_notification(title, body);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SETTINGS_FOLDER\n", argv[0]);
    return 2;
  }
  static km::AppState state;
  static NotifyingShell shell;
  km::testing::set_up_test_state(state, argv[1], {.shell = &shell});
  state.settings.notify_updates = true;
  const std::vector<km::Pending> pending = {{"kelvors-ledger", "Kelvor's Ledger", "2.3.0"},
                                            {"kelvors-compass", "Kelvor's Compass", "1.4.0"}};
  auto shown = km::update_alerts(state, pending, [](km::AppState&) { return false; });
  if (!shown.ok()) {
    std::fprintf(stderr, "alerts probe: %s\n", shown.error().c_str());
    return 3;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*shown));
  std::fflush(stdout);
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
