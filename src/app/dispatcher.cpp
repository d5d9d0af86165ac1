#include "app/dispatcher.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "addons/addons_commands.h"
#include "app/app_commands.h"
#include "app/program_state.h"
#include "catalog/catalog.h"
#include "catalog/catalog_url.h"
#include "companion/companion_commands.h"
#include "companion/companion_status.h"
#include "core/app_folder_check.h"
#include "core/core_texts.h"
#include "core/executor.h"
#include "core/run_marker_and_crash_capture.h"
#include "game/game_commands.h"
#include "reports/bug_queue.h"
#include "reports/crash_report.h"
#include "reports/diagnostics.h"
#include "reports/problem_report.h"
#include "reports/report_targets.h"
#include "reports/send_bugs.h"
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

// What a command's parameter of this type is handed: the part of the program's state it names, or
// the decoded arguments.
template <class Param>
decltype(auto) handed(ProgramState& program, const json& args) {
  using State = std::remove_cvref_t<Param>;
  if constexpr (std::is_same_v<State, json>)
    return (args);
  else if constexpr (std::is_same_v<State, AppState>)
    return (program.core);
  else if constexpr (std::is_same_v<State, CatalogState>)
    return (program.catalog);
  else if constexpr (std::is_same_v<State, AddonsState>)
    return (program.addons);
  else if constexpr (std::is_same_v<State, CompanionState>)
    return (program.companions);
  else if constexpr (std::is_same_v<State, UpdateServices>)
    return (program.updates);
  else if constexpr (std::is_same_v<State, ReportServices>)
    return (program.report_services);
  else {
    static_assert(std::is_same_v<State, ReportsState>, "a command takes states and its arguments only");
    return (program.reports);
  }
}

template <class Reply, class... Params>
Result<CommandValue> run_with_states(Reply (*command)(Params...), ProgramState& program, const json& args) {
  return command(handed<Params>(program, args)...);
}

// A command as the table runs it: `command` called with exactly the states its parameters name.
using TableCommand = Result<CommandValue> (*)(ProgramState& program, const json& args);
template <auto command>
Result<CommandValue> with_states(ProgramState& program, const json& args) {
  return run_with_states(command, program, args);
}

struct CommandSpec {
  std::string_view name;
  RunsOn runs;
  std::vector<ArgSpec> args;  // decoded in this order; the first failure is reported
  TableCommand run;
};

// game_info names the catalog's address, which the catalog code resolves: the game folder code
// sits below the catalog's.
Result<ordered_json> game_info_with_catalog_url(AppState& state, const json& /*args*/) {
  return game_info_command(state, resolve_catalog_url(state));
}

// The page's 29 commands, shortest name first. A lookup compares whole names, so the order is only
// for the reader.
const std::vector<CommandSpec>& command_table() {
  using enum ArgKind;
  static const std::vector<CommandSpec> table = {
      {"set_beta", RunsOn::Main, {{"on", Boolean}}, with_states<set_beta_command>},
      {"game_info", RunsOn::Main, {}, with_states<game_info_with_catalog_url>},
      {"whats_new", RunsOn::Task, {{"id", Text}}, with_states<whats_new_command>},
      {"send_bugs", RunsOn::Task, {{"id", OptionalText}}, with_states<send_bugs_command>},
      {"bug_status", RunsOn::Task, {}, with_states<bug_status_command>},
      {"diagnostics", RunsOn::Task, {{"appUpdate", OptionalText}}, with_states<diagnostics_command>},
      {"install_mod", RunsOn::Task, {{"id", Text}}, with_states<install_mod_command>},
      {"set_game_dir", RunsOn::Main, {{"path", Text}, {"force", OptionalBoolean}}, with_states<set_game_dir_command>},
      {"set_optional",
       RunsOn::Task,
       {{"id", Text}, {"folder", Text}, {"on", Boolean}},
       with_states<set_optional_command>},
      {"load_catalog", RunsOn::Task, {}, with_states<load_catalog_command>},
      {"rollback_mod", RunsOn::Task, {{"id", Text}}, with_states<rollback_mod_command>},
      {"report_crash", RunsOn::Task, {{"text", Text}, {"test", Boolean}}, with_states<report_crash_command>},
      {"update_alerts", RunsOn::Task, {{"pending", PendingList}}, with_states<update_alerts_command>},
      {"app_whats_new", RunsOn::Task, {{"offered", Text}}, with_states<app_whats_new_command>},
      {"uninstall_mod", RunsOn::Task, {{"id", Text}}, with_states<uninstall_mod_command>},
      {"dismiss_crash", RunsOn::Main, {}, with_states<dismiss_crash_command>},
      {"find_leftovers", RunsOn::Main, {}, with_states<find_leftovers_command>},
      {"companion_stop", RunsOn::Task, {{"id", Text}}, with_states<companion_stop_command>},
      {"report_targets", RunsOn::Task, {}, with_states<report_targets_command>},
      {"report_problem",
       RunsOn::Task,
       {{"target", Text}, {"text", Text}, {"test", Boolean}, {"includeErrors", Boolean}, {"screenshots", TextList}},
       with_states<report_problem_command>},
      {"companion_start", RunsOn::Task, {{"id", Text}}, with_states<companion_start_command>},
      {"remove_leftovers", RunsOn::Main, {{"folders", TextList}}, with_states<remove_leftovers_command>},
      {"app_update_check", RunsOn::Task, {}, with_states<app_update_check_command>},
      {"companion_status", RunsOn::Task, {{"id", Text}}, with_states<companion_status_command>},
      {"set_notify_updates", RunsOn::Main, {{"on", Boolean}}, with_states<set_notify_updates_command>},
      {"app_update_install", RunsOn::Task, {}, with_states<app_update_install_command>},
      {"set_auto_send_bugs", RunsOn::Main, {{"on", Boolean}}, with_states<set_auto_send_bugs_command>},
      {"open_companion_page", RunsOn::Task, {{"id", Text}}, with_states<open_companion_page_command>},
      {"companion_set_brain",
       RunsOn::Task,
       {{"id", Text}, {"enabled", Boolean}},
       with_states<companion_set_brain_command>},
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
  KM_TRY(jr::read_record(src, "Pending",
                         {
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
        return err(
            texts::invalid_argument_text(spec.name, arg.key, texts::missing_argument_reason(spec.name, arg.key)));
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

// A write refused for want of permission (EACCES, EPERM) or by a read-only file system (EROFS).
bool is_refused_write(const std::string& error) {
  for (const std::string_view code : {"(os error 13)", "(os error 1)", "(os error 30)"}) {
    if (error.find(code) != std::string::npos) return true;
  }
  return false;
}

Result<CommandValue> run_command(ProgramState& program, const CommandSpec& spec, const json& args,
                                 const std::function<void()>& arguments_refused) {
  auto decoded = decode_arguments(spec, args);
  if (!decoded.ok()) {
    if (arguments_refused) arguments_refused();
    return err(decoded.error());
  }
  Result<CommandValue> result = spec.run(program, *decoded);
  if (result.ok() || !is_refused_write(result.error())) return result;
  // A refused write may have been one in the app's own folders, whose owner or mode changed since
  // the start: the answer then names that folder, what is wrong with it and how to mend it, where
  // the bare system error would be taken for one of the game's AddOns folder.
  const AppState& core = program.core;
  const std::vector<FolderProblem> problems = find_app_folder_problems({core.settings_dir, core.data_dir});
  if (problems.empty()) return result;
  return err(folder_problem_command_error(problems, current_user_name()));
}

}  // namespace

bool dispatch_command(ProgramState& program, std::string_view name, json args, Responder reply,
                      std::function<void()> arguments_refused) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  if (spec->runs == RunsOn::Main) {
    reply(run_command(program, *spec, args, arguments_refused));
    return true;
  }
  if (!program.core.executor) fatal(texts::kNoExecutor);
  program.core.executor->spawn_task([&program, spec, args = std::move(args), reply = std::move(reply),
                                     arguments_refused = std::move(arguments_refused)]() mutable {
    Result<CommandValue> result = run_command(program, *spec, args, arguments_refused);
    program.core.executor->post_main(
        [reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
  });
  return true;
}

}  // namespace km
