#include "app/dispatcher.h"

#include <variant>

#include <utility>
#include <vector>

#include "core/app_state.h"
#include "addons/addons_commands.h"
#include "catalog/catalog.h"
#include "companion/companion_commands.h"
#include "companion/companion_status.h"
#include "app/core_commands.h"
#include "game/game_commands.h"
#include "reports/crash_report.h"
#include "reports/problem_report.h"
#include "reports/report_targets.h"
#include "reports/send_bugs.h"
#include "core/core_texts.h"
#include "core/executor.h"
#include "core/run.h"
#include "reports/bug_queue.h"
#include "reports/diagnostics.h"
#include "updates/app_update.h"
#include "updates/release_notes.h"
#include "updates/update_alerts.h"

namespace km {
namespace {

enum class RunsOn { Main, Task };

enum class ArgKind { Text, Boolean, OptionalBoolean, OptionalText, TextList, PendingList };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  RunsOn runs;
  std::vector<ArgSpec> args;  // decoded in this order; the first failure is reported
  std::variant<CommandFn, TextCommandFn> run;
};

// The page's 29 commands, by name length and then in the order names of one length are tried.
const std::vector<CommandSpec>& command_table() {
  using enum ArgKind;
  static const std::vector<CommandSpec> table = {
      {"set_beta", RunsOn::Main, {{"on", Boolean}}, set_beta_command},
      {"game_info", RunsOn::Main, {}, game_info_command},
      {"whats_new", RunsOn::Task, {{"id", Text}}, whats_new_command},
      {"send_bugs", RunsOn::Task, {{"id", OptionalText}}, send_bugs_command},
      {"bug_status", RunsOn::Task, {}, bug_status_command},
      {"diagnostics", RunsOn::Task, {{"appUpdate", OptionalText}}, diagnostics_command},
      {"install_mod", RunsOn::Task, {{"id", Text}}, install_mod_command},
      {"set_game_dir", RunsOn::Main, {{"path", Text}, {"force", OptionalBoolean}}, set_game_dir_command},
      {"set_optional", RunsOn::Task, {{"id", Text}, {"folder", Text}, {"on", Boolean}}, set_optional_command},
      {"load_catalog", RunsOn::Task, {}, load_catalog_command},
      {"rollback_mod", RunsOn::Task, {{"id", Text}}, rollback_mod_command},
      {"report_crash", RunsOn::Task, {{"text", Text}, {"test", Boolean}}, report_crash_command},
      {"update_alerts", RunsOn::Task, {{"pending", PendingList}}, update_alerts_command},
      {"app_whats_new", RunsOn::Task, {{"offered", Text}}, app_whats_new_command},
      {"uninstall_mod", RunsOn::Task, {{"id", Text}}, uninstall_mod_command},
      {"dismiss_crash", RunsOn::Main, {}, dismiss_crash_command},
      {"find_leftovers", RunsOn::Main, {}, find_leftovers_command},
      {"companion_stop", RunsOn::Task, {{"id", Text}}, companion_stop_command},
      {"report_targets", RunsOn::Task, {}, report_targets_command},
      {"report_problem", RunsOn::Task,
       {{"target", Text}, {"text", Text}, {"test", Boolean}, {"includeErrors", Boolean}, {"screenshots", TextList}},
       report_problem_command},
      {"companion_start", RunsOn::Task, {{"id", Text}}, companion_start_command},
      {"remove_leftovers", RunsOn::Main, {{"folders", TextList}}, remove_leftovers_command},
      {"app_update_check", RunsOn::Task, {}, app_update_check_command},
      {"companion_status", RunsOn::Task, {{"id", Text}}, companion_status_command},
      {"set_notify_updates", RunsOn::Main, {{"on", Boolean}}, set_notify_updates_command},
      {"app_update_install", RunsOn::Task, {}, app_update_install_command},
      {"set_auto_send_bugs", RunsOn::Main, {{"on", Boolean}}, set_auto_send_bugs_command},
      {"open_companion_page", RunsOn::Task, {{"id", Text}}, open_companion_page_command},
      {"companion_set_brain", RunsOn::Task, {{"id", Text}, {"enabled", Boolean}}, companion_set_brain_command},
  };
  return table;
}

// Exact match: first the length in bytes, then the bytes.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : command_table()) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

Result<json> read_pending(jr::Source& src) {
  std::string id, name, version;
  KM_TRY(jr::read_record(src, "Pending", {
      {"id", jr::Presence::Required, jr::into(id, jr::read_string)},
      {"name", jr::Presence::Required, jr::into(name, jr::read_string)},
      {"version", jr::Presence::Required, jr::into(version, jr::read_string)},
  }));
  return json{{"id", std::move(id)}, {"name", std::move(name)}, {"version", std::move(version)}};
}

// One argument's value after its kind's check; null for an optional argument that is absent.
Result<json> decode_value(const json& value, ArgKind kind) {
  jr::TreeSource src(value);
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText: {
      KM_ASSIGN(std::string text, jr::read_string(src));
      return json(std::move(text));
    }
    case ArgKind::Boolean:
    case ArgKind::OptionalBoolean: {
      KM_ASSIGN(bool on, jr::read_bool(src));
      return json(on);
    }
    case ArgKind::TextList: {
      KM_ASSIGN(std::vector<std::string> texts, jr::read_string_list(src));
      return json(std::move(texts));
    }
    case ArgKind::PendingList: {
      json list = json::array();
      KM_TRY(jr::read_list(src, [&](jr::Source& element) -> Status {
        KM_ASSIGN(json pending, read_pending(element));
        list.push_back(std::move(pending));
        return ok_status();
      }));
      return list;
    }
  }
  return json(nullptr);
}

bool is_optional(ArgKind kind) { return kind == ArgKind::OptionalBoolean || kind == ArgKind::OptionalText; }

// The arguments a command reads: exactly its declared keys, checked in table order. Keys the
// command does not take are dropped.
Result<json> decode_arguments(const CommandSpec& spec, const json& args) {
  json decoded = json::object();
  for (const ArgSpec& arg : spec.args) {
    const std::string key(arg.key);
    const json* value = nullptr;
    if (args.is_object()) {
      auto found = args.find(key);
      if (found != args.end()) value = &*found;
    }
    if (value == nullptr || (value->is_null() && is_optional(arg.kind))) {
      if (!is_optional(arg.kind)) {
        return err(texts::invalid_argument_text(spec.name, arg.key, texts::missing_argument_reason(spec.name, arg.key)));
      }
      decoded[key] = nullptr;
      continue;
    }
    auto checked = decode_value(*value, arg.kind);
    if (!checked.ok()) return err(texts::invalid_argument_text(spec.name, arg.key, checked.error()));
    decoded[key] = std::move(checked).value();
  }
  return decoded;
}

Result<CommandValue> run_command(AppState& state, const CommandSpec& spec, const json& args) {
  KM_ASSIGN(json decoded, decode_arguments(spec, args));
  return std::visit([&](auto run) -> Result<CommandValue> { return run(state, decoded); }, spec.run);
}

}  // namespace

bool dispatch_command(AppState& state, std::string_view name, json args, Responder reply) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  if (spec->runs == RunsOn::Main) {
    reply(run_command(state, *spec, args));
    return true;
  }
  if (!state.executor) fatal(texts::kNoAppStateStored);
  state.executor->spawn_task([&state, spec, args = std::move(args), reply = std::move(reply)]() mutable {
    Result<CommandValue> result = run_command(state, *spec, args);
    state.executor->post_main([reply = std::move(reply), result = std::move(result)]() mutable {
      reply(std::move(result));
    });
  });
  return true;
}

}  // namespace km
