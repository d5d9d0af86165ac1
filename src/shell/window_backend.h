// The platform's window backend, as the executable starts it. Each backend folder defines this
// factory (src/shell/gtk/gtk_window_backend.cpp on Linux), and CMake builds and links the one
// backend of the platform built for (src/shell/CMakeLists.txt).
#pragma once

#include <memory>

#include "core/result.h"
#include "shell/window_app.h"

namespace km {

// Builds the platform's window application; fails when there is no window system.
Result<std::unique_ptr<WindowApp>> make_platform_window_app(int argc, char** argv);

}  // namespace km
