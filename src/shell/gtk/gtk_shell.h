// The Linux window backend: GTK 3 and WebKitGTK 4.1.
//
// One main window shows the embedded page from the app's own URI scheme with the page bridge
// (`window.kmShell`) injected; companion windows show a companion's local page with no bridge.
// With the argument "--automation" (and only then) the main view can be driven by WebKitWebDriver.
// The running window program is the GtkApplication "com.kelvorsmods.app" on the session bus, so a
// start while it runs brings its window forward (WindowApp::claim_app_id).
#pragma once

#include <memory>

#include "core/result.h"
#include "shell/window_app.h"

namespace km {

// The command-line argument that lets WebKitWebDriver drive the main window.
inline constexpr std::string_view kAutomationFlag = "--automation";

// Opens the display and builds the window application; fails when there is no display.
Result<std::unique_ptr<WindowApp>> make_gtk_window_app(int argc, char** argv);

}  // namespace km
