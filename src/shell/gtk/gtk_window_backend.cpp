// On Linux the platform's window backend is the GTK one.
#include "shell/window_backend.h"

#include "shell/gtk/gtk_shell.h"

namespace km {

Result<std::unique_ptr<WindowApp>> make_platform_window_app(int argc, char** argv) {
  return make_gtk_window_app(argc, argv);
}

}  // namespace km
