// kelvors-mods: the self-test on the command line, or the window application. The window backend
// is the platform's: CMake builds the one backend folder of the platform (src/shell/CMakeLists.txt),
// whose library names its header and its factory.
#include "app/app_main.h"
#include KM_WINDOW_BACKEND_HEADER

int main(int argc, char** argv) { return km::app_main(argc, argv, KM_WINDOW_BACKEND_FACTORY); }
