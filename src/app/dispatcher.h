// The page's 29 named commands: name matching, argument decoding and where each command runs.
#pragma once

#include <functional>
#include <string_view>

#include "core/json_read.h"
#include "core/result.h"

namespace km {

struct AppState;

// Receives a command's reply: its JSON value as a tree or as text (objects keep the key order the
// command wrote them in), or its error text. Always called on the main thread.
using Responder = std::function<void(Result<CommandValue>)>;

// A command as the subsystems implement it: the arguments have already been decoded and checked
// against the command table, so a command reads them without checking their types again.
using CommandFn = Result<ordered_json> (*)(AppState& state, const json& args);
// A command that writes its large answer as text itself, so the page gets it without a tree being
// built, copied and written on the main thread.
using TextCommandFn = Result<JsonText> (*)(AppState& state, const json& args);

// True when `name` is one of the 29 commands: a main-thread command has replied when this returns,
// a task has been started. False for any other name; the shell then rejects the call with
// shell_not_found_text(name).
bool dispatch_command(AppState& state, std::string_view name, json args, Responder reply);

}  // namespace km
