// SIGINT, SIGTERM and SIGHUP (Ctrl-C, a kill, a closed terminal or a logout) answered on a thread of
// their own: the handler only writes the signal's number into a pipe, and a watcher thread reads it
// and answers outside the handler, where taking locks and ending children are safe.
#pragma once

#include <functional>

#include "core/result.h"

namespace km {

// What becomes of a quit signal that was already ignored when the watch began (nohup, a job
// started in the background).
enum class IgnoredQuitSignals { answered, stay_ignored };

// Installs the handlers and starts the watcher, which calls `on_signal` with each quit signal's
// number as it comes, one at a time. Once in a process. Without a pipe (no descriptor left) the
// signals keep their default action and nothing is watched. The error is the system's reason when
// the watcher thread could not be started; the signals then keep their default action too.
Status watch_quit_signals(std::function<void(int signal)> on_signal, IgnoredQuitSignals ignored);

}  // namespace km
