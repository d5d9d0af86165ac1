// Preloaded into a window build by the relaunch tests, and active only in a build that runs from a
// folder named KM_FAULTY_BUILD: KM_WINDOW_FAULT=never-shown keeps its main window off the screen
// (the window's contents are shown, the window itself never is; its page still loads and answers),
// and KM_WINDOW_FAULT=commands-fail answers its page's first command and has the dispatcher fail
// every later one (the command's name is changed to one it does not know, "gone-{name}"), as a
// build whose page and core do not agree does. Every other process is left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runs_from_folder.h"

#define REAL(name, type) ((type)(uintptr_t)dlsym(RTLD_NEXT, name))

enum { kNone, kNeverShown, kCommandsFail };
static int g_fault = kNone;

__attribute__((constructor)) static void read_the_fault(void) {
  const char* fault = getenv("KM_WINDOW_FAULT");
  const char* build = getenv("KM_FAULTY_BUILD");
  if (fault == NULL || build == NULL || !runs_from(build)) return;
  if (strcmp(fault, "never-shown") == 0) g_fault = kNeverShown;
  if (strcmp(fault, "commands-fail") == 0) g_fault = kCommandsFail;
}

// The first widget shown whole is the main window: its child is shown, the window is not.
void gtk_widget_show_all(void* widget) {
  static int shown = 0;
  void (*real_show_all)(void*) = REAL("gtk_widget_show_all", void (*)(void*));
  if (g_fault == kNeverShown && !shown++) {
    void* (*child_of)(void*) = (void* (*)(void*))(uintptr_t)dlsym(RTLD_DEFAULT, "gtk_bin_get_child");
    void* child = child_of != NULL ? child_of(widget) : NULL;
    if (child != NULL) real_show_all(child);
    return;
  }
  real_show_all(widget);
}

// The page bridge reads each message's text through this call: after the first command, the
// command's name is one the dispatcher does not know.
char* jsc_value_to_string(void* value) {
  static int calls = 0;
  char* text = REAL("jsc_value_to_string", char* (*)(void*))(value);
  static const char kCommand[] = "\"command\":\"";
  char* at = text != NULL && g_fault == kCommandsFail ? strstr(text, kCommand) : NULL;
  if (at == NULL || calls++ == 0) return text;
  const size_t before = (size_t)(at - text) + sizeof kCommand - 1;
  const size_t length = strlen(text);
  char* changed = malloc(length + 6);
  if (changed == NULL) return text;
  memcpy(changed, text, before);
  memcpy(changed + before, "gone-", 5);
  memcpy(changed + before + 5, text + before, length - before + 1);
  char* (*copy)(const char*) = (char* (*)(const char*))(uintptr_t)dlsym(RTLD_DEFAULT, "g_strdup");
  void (*release)(void*) = (void (*)(void*))(uintptr_t)dlsym(RTLD_DEFAULT, "g_free");
  char* answer = copy(changed);
  free(changed);
  release(text);
  return answer;
}
