// The page bridge's protocol, free of any toolkit: the one global `kmShell` the main page gets, the
// messages it sends, the operations it may ask for, and the JSON text every answer travels as.
//
// The page posts each message as JSON text to the main view's script message handler "kmShell"
// and gets a promise back; the native side settles it with one reply, again JSON text, which the
// bridge script parses. No answer is ever turned into script source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "core/result.h"

namespace km {

// The script message handler the bridge script posts to.
inline constexpr std::string_view kBridgeHandlerName = "kmShell";
// The window event that carries dropped files to the page ({paths: [...]}).
inline constexpr std::string_view kFileDropEventName = "kmshell-file-drop";

// The user script that defines the frozen `window.kmShell`, injected into the main view only.
std::string_view page_bridge_script();
// The fixed function body the shell runs, with the argument `drop` (JSON text {"paths": [...]}),
// to hand a file drop to the page.
std::string_view file_drop_function_body();

// What the page may ask the shell for. Everything else (notifications, clipboard, updater,
// relaunch, window control, ...) is refused: the core uses those itself.
enum class PageOperation { Call, PickFolder, PickFiles, Ask, OpenUrl };

struct PageOperationName {
  std::string_view name;
  PageOperation operation;
};
inline constexpr PageOperationName kPageOperations[] = {
    {"call", PageOperation::Call}, {"pickFolder", PageOperation::PickFolder}, {"pickFiles", PageOperation::PickFiles},
    {"ask", PageOperation::Ask},   {"openUrl", PageOperation::OpenUrl},
};
// The operation named `name` when the page may use it; none otherwise (case-sensitive).
std::optional<PageOperation> allowed_page_operation(std::string_view name);

// One message from the page.
struct BridgeMessage {
  uint64_t id = 0;
  std::string op;
  std::optional<std::string> command;  // "call" only: the command's name
  json args = json::object();
};
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The reply to message `id`: {"id":N,"ok":true,"value":V} or {"id":N,"ok":false,"error":"text"}.
// Texts that are not valid UTF-8 are written with U+FFFD in place of each bad sequence.
std::string bridge_reply_json(uint64_t id, const Result<CommandValue>& reply);
// The same, taking a value that is already text over: the envelope is written around it where it
// lies when the text has room behind it (see JsonTextWriter::take), so a long reply is not copied.
std::string bridge_reply_json(uint64_t id, Result<CommandValue>&& reply);
// The drop event's JSON text: {"paths":[...]}.
std::string file_drop_json(const std::vector<std::string>& paths);

// The options of the page's dialogs and of open-in-browser, read from a message's `args`.
struct PickFolderOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct PickFilesOptions {
  std::optional<std::string> title;
  bool multiple = false;
  std::vector<FileFilter> filters;
};
struct AskOptions {
  std::string message;
  std::optional<std::string> title;
  std::optional<std::string> kind;  // "warning" or "info"/"error"/none
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
};
struct OpenUrlOptions {
  std::string url;
};
Result<PickFolderOptions> read_pick_folder_options(const json& args);
Result<PickFilesOptions> read_pick_files_options(const json& args);
Result<AskOptions> read_ask_options(const json& args);
Result<OpenUrlOptions> read_open_url_options(const json& args);

// The labels of the question's buttons when the page gives none.
inline constexpr std::string_view kDefaultOkLabel = "OK";
inline constexpr std::string_view kDefaultCancelLabel = "Cancel";

// The address to hand to the browser: https addresses, and http ones whose host is this computer
// (127.0.0.1, ::1, localhost). Anything else (file:, custom schemes, javascript:, ...) is refused
// with a text and nothing is launched. The result is the address as parsed and re-written.
Result<std::string> browser_url(std::string_view url);

// True for the addresses of the app's own page scheme ("km://app/...").
bool is_app_page_uri(std::string_view uri);
// The addresses a companion window is opened on: http on this computer (127.0.0.1, localhost).
bool is_companion_window_uri(std::string_view uri);
// "scheme://host:port" of an address, scheme and host in lower case and the port always written
// (80 for http, 443 for https when none is given); none when it does not parse or has no host.
std::optional<std::string> web_origin(std::string_view uri);
// Where a companion window's navigation may go: its own page's origin only. Anything else is
// never shown there; https addresses go to the browser instead.
enum class CompanionNavigation { Stay, ToBrowser, Refuse };
CompanionNavigation companion_navigation(std::string_view window_origin, std::string_view uri);

}  // namespace km
