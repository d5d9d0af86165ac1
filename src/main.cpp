// kelvors-mods: the self-test on the command line, or the window application.
#include "app/app_main.h"

#if __has_include("shell/gtk/gtk_shell.h")
#include "shell/gtk/gtk_shell.h"
#define KM_WINDOW_FACTORY ::km::make_gtk_window_app
#else
#define KM_WINDOW_FACTORY ::km::make_headless_window_app
#endif

int main(int argc, char** argv) { return km::app_main(argc, argv, KM_WINDOW_FACTORY); }
