// The page's 29 named commands: name matching, argument decoding and where each command runs.
#pragma once

#include <functional>
#include <string_view>

#include "core/json_read.h"
#include "core/result.h"

namespace km {

struct ProgramState;

// Receives a command's reply: its JSON value as a tree or as text (objects keep the key order the
// command wrote them in), or its error text. Always called on the main thread.
using Responder = std::function<void(Result<CommandValue>)>;

// A command as the subsystems implement it is a plain function of the states it needs (core's
// AppState first, then the subsystems' own, each by reference) and its arguments, which have
// already been decoded and checked against the command table, so a command reads them without
// checking their types again. It answers Result<ordered_json>, or Result<JsonText> when it writes
// its large answer as text itself, so the page gets it without a tree being built, copied and
// written on the main thread.

// True when `name` is one of the 29 commands: a main-thread command has replied when this returns,
// a task has been started. False for any other name; the shell then rejects the call with
// shell_not_found_text(name). When the dispatcher itself refuses the arguments (a key missing, a
// value of another type), `arguments_refused` (when given) is called before the reply, on the
// thread that decoded them.
bool dispatch_command(ProgramState& program, std::string_view name, json args, Responder reply,
                      std::function<void()> arguments_refused = {});

}  // namespace km
