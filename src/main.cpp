// kelvors-mods: the self-test on the command line, or the window application. The window backend
// is the platform's: CMake builds the one backend folder of the platform (src/shell/CMakeLists.txt),
// which defines make_platform_window_app.
#include "app/app_main.h"
#include "shell/window_backend.h"

int main(int argc, char** argv) { return km::app_main(argc, argv, km::make_platform_window_app); }
