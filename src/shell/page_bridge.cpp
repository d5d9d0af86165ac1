/*
 * Gives the page its script object, turns the JSON text it posts into typed messages and options,
 * writes the answers back as JSON text, and decides which addresses may be opened and where. A
 * message is checked in stages: parse_bridge_message reads only the envelope,
 * allowed_page_operation matches its op, and the read_*_options functions check its args, so a
 * caller needs all three before acting. The native functions keep no state between calls. The id
 * is the one link between a message and its reply, and the script rejects a reply that carries
 * another id.
 */
#include "shell/page_bridge.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

#include "core/text.h"
#include "shell/page_files.h"
#include "shell/shell_texts.h"

namespace km {

namespace {

// Defines window.kmShell once, before any page script runs. Every value the page could tamper with
// later (JSON, the message channel) is captured here, and the object is frozen and defined as
// neither writable nor configurable, so no page script can replace or extend it.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kmShell;
  if (!channel || Object.prototype.hasOwnProperty.call(window, "kmShell")) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const dropEvent = "kmshell-file-drop";
  let nextId = 1;

  const asText = (error) => (error && typeof error.message === "string" ? error.message : String(error));

  // The one place every reply arrives: JSON text {id, ok, value | error}.
  function settle(id, replyText) {
    const reply = parse(replyText);
    if (!reply || reply.id !== id) throw "the shell answered another message";
    if (reply.ok) return reply.value === undefined ? null : reply.value;
    throw String(reply.error);
  }

  function send(op, fields) {
    const id = nextId++;
    let text;
    try {
      text = stringify(Object.assign({ id, op }, fields));
    } catch (error) {
      return Promise.reject(asText(error));
    }
    return post(text).then(
      (replyText) => settle(id, replyText),
      (error) => { throw asText(error); });
  }

  const options = (value) => (value && typeof value === "object" ? value : {});

  const api = Object.freeze({
    call(name, args) {
      return send("call", { command: String(name), args: args === undefined || args === null ? {} : args });
    },
    pickFolder(opts) { return send("pickFolder", { args: options(opts) }); },
    pickFiles(opts) { return send("pickFiles", { args: options(opts) }); },
    ask(message, opts) {
      return send("ask", { args: Object.assign({}, options(opts), { message: String(message) }) });
    },
    openUrl(url) { return send("openUrl", { args: { url: String(url) } }); },
    onFileDrop(handler) {
      const listener = (event) => handler(event.detail);
      window.addEventListener(dropEvent, listener);
      return () => window.removeEventListener(dropEvent, listener);
    },
  });
  Object.defineProperty(window, "kmShell", { value: api, writable: false, configurable: false, enumerable: true });
})();
)JS";

// Run with the argument `drop` (JSON text): the only script the shell ever runs in the page, and it
// never changes.
constexpr std::string_view kFileDropFunctionBody =
    "window.dispatchEvent(new CustomEvent(\"kmshell-file-drop\", { detail: JSON.parse(drop) })); return null;";

// Invalid UTF-8 inside a value becomes U+FFFD rather than failing the whole reply.
std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
// A separate overload is needed because an ordered_json would otherwise convert to json, whose
// objects sort their keys.
std::string dump_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Both fields are required, so a single filter lacking its extensions fails the whole pickFiles
// request rather than being skipped.
Status read_filter(jr::Source& src, FileFilter& filter) {
  return jr::read_record(src, "FileFilter",
                         {{"name", jr::Presence::Required, jr::into(filter.name, jr::read_string)},
                          {"extensions", jr::Presence::Required, jr::into(filter.extensions, jr::read_string_list)}});
}

Status read_pick_folder(jr::Source& src, PickFolderOptions& options) {
  return jr::read_record(src, "PickFolderOptions",
                         {{"title", jr::Presence::Optional, jr::into(options.title, jr::read_string)},
                          {"defaultPath", jr::Presence::Optional, jr::into(options.default_path, jr::read_string)}});
}

Status read_pick_files(jr::Source& src, PickFilesOptions& options) {
  return jr::read_record(src, "PickFilesOptions",
                         {{"title", jr::Presence::Optional, jr::into(options.title, jr::read_string)},
                          {"multiple", jr::Presence::Optional, jr::into(options.multiple, jr::read_bool)},
                          {"filters", jr::Presence::Optional, [&](jr::Source& s) {
                             return jr::read_list(s, [&](jr::Source& e) -> Status {
                               // Each filter is read into a local and appended only once complete.
                               // After a failure the list may hold the earlier filters, but
                               // read_operation_options then returns the error and drops the
                               // options.
                               FileFilter filter;
                               KM_TRY(read_filter(e, filter));
                               options.filters.push_back(std::move(filter));
                               return ok_status();
                             });
                           }}});
}

// The kind is taken as free text here; which kinds mean something is left to whoever shows the
// question.
Status read_ask(jr::Source& src, AskOptions& options) {
  return jr::read_record(src, "AskOptions",
                         {{"message", jr::Presence::Required, jr::into(options.message, jr::read_string)},
                          {"title", jr::Presence::Optional, jr::into(options.title, jr::read_string)},
                          {"kind", jr::Presence::Optional, jr::into(options.kind, jr::read_string)},
                          {"okLabel", jr::Presence::Optional, jr::into(options.ok_label, jr::read_string)},
                          {"cancelLabel", jr::Presence::Optional, jr::into(options.cancel_label, jr::read_string)}});
}

Status read_open_url(jr::Source& src, OpenUrlOptions& options) {
  return jr::read_record(src, "OpenUrlOptions",
                         {{"url", jr::Presence::Required, jr::into(options.url, jr::read_string)}});
}

// Reads the options of the page operation `op` from its arguments; a fault in them is told as a
// fault of that operation's options.
template <class T>
Result<T> read_operation_options(std::string_view op, const json& args, Status (*read)(jr::Source&, T&)) {
  // Optional fields the page leaves out keep the struct's own defaults, so pickFiles without
  // "multiple" picks a single file.
  T options;
  // The args were already parsed with the envelope, so the reader walks that tree instead of
  // parsing text again.
  jr::TreeSource src(args);
  Status status = read(src, options);
  if (!status.ok()) return err(shell_texts::invalid_operation_options(op, status.error()));
  return options;
}

// Owns one libcurl URL handle for the length of a check. The handle is null when libcurl could not
// allocate it, so users test it before setting a URL. Keep it a local that is never copied, since
// the destructor frees the handle.
struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::optional<std::string> part(CURLUPart which) const {
    char* text = nullptr;
    // A part the address lacks gives nullopt, not an empty string. With flags 0 a port that was
    // not written counts as lacking, which is why web_origin asks for the port itself.
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

}  // namespace

std::string_view page_bridge_script() { return kBridgeScript; }
std::string_view file_drop_function_body() { return kFileDropFunctionBody; }

std::optional<PageOperation> allowed_page_operation(std::string_view name) {
  for (const auto& entry : kPageOperations) {
    if (entry.name == name) return entry.operation;
  }
  return std::nullopt;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  BridgeMessage message;
  // Neither op nor command is judged here: an unknown op, or a "call" without a command, still
  // parses, and the caller has to deal with it.
  Status read = jr::read_document(text, [&](jr::Source& src) {
    return jr::read_record(src, "BridgeMessage",
                           {{"id", jr::Presence::Required, jr::into(message.id, jr::read_u64)},
                            {"op", jr::Presence::Required, jr::into(message.op, jr::read_string)},
                            {"command", jr::Presence::Optional, jr::into(message.command, jr::read_string)},
                            {"args", jr::Presence::Defaulted, jr::into(message.args, jr::read_any)}});
  });
  if (!read.ok()) return err(shell_texts::invalid_bridge_message(read.error()));
  return message;
}

namespace {

// Leaves the object open: for id 7 it gives {"id":7,"ok":true,"value": and the caller must append
// one JSON value and the closing brace.
std::string reply_head(uint64_t id) { return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":"; }

}  // namespace

std::string bridge_reply_json(uint64_t id, Result<CommandValue>&& reply) {
  if (reply.ok()) {
    if (auto* given = std::get_if<JsonText>(&reply.value())) {
      std::string out = std::move(given->text);
      // Inserting at the front shifts the text within its own buffer when the capacity suffices,
      // and reallocates otherwise. With id 7, [1] becomes {"id":7,"ok":true,"value":[1]}.
      out.insert(0, reply_head(id));
      out.push_back('}');
      return out;
    }
  }
  // Errors and values still held as a tree gain nothing from being moved, so they take the const
  // overload; as_const makes that choice explicit.
  return bridge_reply_json(id, std::as_const(reply));
}

std::string bridge_reply_json(uint64_t id, const Result<CommandValue>& reply) {
  // Ordered all the way: a reply's objects reach the page with their keys in the order the
  // command wrote them. The value is written into the envelope's text as it stands, so it is
  // never copied into a second tree.
  if (reply.ok()) {
    // Text from a command goes into the reply unchecked, so it must already be exactly one valid
    // JSON value, or the script's parse fails.
    const auto* given = std::get_if<JsonText>(&reply.value());
    const std::string written = given ? std::string() : dump_json(std::get<ordered_json>(reply.value()));
    // A reference, so that ready text is not copied; `written` has to outlive it and therefore
    // stands in the same scope.
    const std::string& value = given ? given->text : written;
    const std::string head = reply_head(id);
    std::string out;
    out.reserve(head.size() + value.size() + 1);  // a large reply is copied once, into its place
    out.append(head).append(value).push_back('}');
    return out;
  }
  // Error texts can hold quotes or line breaks, so this envelope is built as a tree and escaped by
  // the dump instead of being joined by hand.
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["ok"] = false;
  out["error"] = utf8_lossy(reply.error());
  return dump_json(out);
}

std::string file_drop_json(const std::vector<std::string>& paths) {
  json list = json::array();
  for (const auto& path : paths) list.push_back(utf8_lossy(path));
  // The inner braces are a key and its value, which makes this an object and not an array; no
  // paths at all gives {"paths":[]}.
  return dump_json(json{{"paths", list}});
}

// In this and the three readers below, the operation's name only labels the error text; the reader
// function passed along decides the option type.
Result<PickFolderOptions> read_pick_folder_options(const json& args) {
  return read_operation_options("pickFolder", args, read_pick_folder);
}

Result<PickFilesOptions> read_pick_files_options(const json& args) {
  return read_operation_options("pickFiles", args, read_pick_files);
}

Result<AskOptions> read_ask_options(const json& args) { return read_operation_options("ask", args, read_ask); }

Result<OpenUrlOptions> read_open_url_options(const json& args) {
  return read_operation_options("openUrl", args, read_open_url);
}

Result<std::string> browser_url(std::string_view url) {
  std::string text(url);
  CurlUrl parsed;
  // Any scheme parses here so that the refusal names the real reason; control characters, spaces
  // and a missing scheme do not.
  if (parsed.handle == nullptr ||
      curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return err(shell_texts::url_not_parsed(url));
  }
  // A missing scheme or host becomes an empty string, which the test below refuses.
  std::string scheme = ascii_lower(parsed.part(CURLUPART_SCHEME).value_or(""));
  std::string host = ascii_lower(parsed.part(CURLUPART_HOST).value_or(""));
  // libcurl keeps the brackets around an IPv6 host. The whole host is compared, so
  // localhost.example.com is not taken for this computer.
  bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (host.empty() || !(scheme == "https" || (scheme == "http" && loopback))) {
    return err(shell_texts::url_scheme_refused(url));
  }
  // Hands back libcurl's own rendering of the parsed address, so what gets launched is what was
  // checked and not the page's raw text.
  auto rewritten = parsed.part(CURLUPART_URL);
  if (!rewritten) return err(shell_texts::url_not_parsed(url));
  return *rewritten;
}

bool is_app_page_uri(std::string_view uri) {
  std::string prefix = std::string(kPageOrigin) + "/";
  return uri.starts_with(prefix);
}

bool is_companion_window_uri(std::string_view uri) {
  CurlUrl parsed;
  const std::string text(uri);
  // Flags 0 make libcurl reject schemes it does not support. Any port is accepted, but [::1] is
  // not, unlike in browser_url.
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return false;
  const std::string scheme = ascii_lower(parsed.part(CURLUPART_SCHEME).value_or(""));
  const std::string host = ascii_lower(parsed.part(CURLUPART_HOST).value_or(""));
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost");
}

std::optional<std::string> web_origin(std::string_view uri) {
  CurlUrl parsed;
  const std::string text(uri);
  if (parsed.handle == nullptr ||
      curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string scheme = ascii_lower(parsed.part(CURLUPART_SCHEME).value_or(""));
  const std::string host = ascii_lower(parsed.part(CURLUPART_HOST).value_or(""));
  if (scheme.empty() || host.empty()) return std::nullopt;
  char* port = nullptr;
  if (curl_url_get(parsed.handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || port == nullptr) {
    return std::nullopt;
  }
  std::string origin = scheme + "://" + host + ":" + port;
  curl_free(port);
  return origin;
}

// The origins are compared as plain text, so window_origin must have the form web_origin returns,
// port included.
CompanionNavigation companion_navigation(std::string_view window_origin, std::string_view uri) {
  const auto origin = web_origin(uri);
  if (origin && *origin == window_origin) return CompanionNavigation::Stay;
  if (origin && origin->starts_with("https://") && browser_url(uri).ok()) return CompanionNavigation::ToBrowser;
  return CompanionNavigation::Refuse;
}

}  // namespace km
