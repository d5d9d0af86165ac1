// The application's side of the talk with a running companion: a raw look at its page address,
// the rule that requests go only to a local http page, and its brain status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "companion/companion_config.h"
#include "companion/companion_files.h"
#include "core/json_read.h"
#include "core/result.h"

namespace km {

class HttpClient;

// What answers at a page address.
struct PageProbe {
  enum class Kind { Free, Ours, Other };
  Kind kind = Kind::Free;
  std::string title;  // Other: the page's title, at most 60 characters, possibly empty
  bool operator==(const PageProbe&) const = default;
};

// The network address of a local http page (host 127.0.0.1 or localhost) when it resolves to a
// loopback address (127.0.0.0/8 or ::1); none otherwise. Every raw connection to a companion
// address (the probe, the start wait) goes only there: a downloaded document names the page.
std::optional<NetworkAddress> local_page_address(std::string_view page);

// A raw HTTP/1.0 GET of "/" at the page's address, bounded by the probe limits (connect, send,
// and the whole read). Only a loopback page is ever connected to: any other address, like nothing
// listening, is Free. Never fails.
PageProbe probe_companion_page(std::string_view page, const CompanionTimings& timings = {});

// The page's URL joined with `path`, when the page is a local http page (host 127.0.0.1 or
// localhost); else "{url} is not a local companion page." or the URL parser's message.
Result<std::string> local_page_url(std::string_view page, std::string_view path);

// The companion's brain status, kept and forwarded unchanged.
struct Brain {
  std::string mode = "off";
  std::string state = "off";
  std::optional<uint8_t> progress;
  std::optional<std::string> model;
  bool ready = false;
  std::optional<std::string> error;
  bool operator==(const Brain&) const = default;
};

// All six keys in order: mode, state, progress, model, ready, error.
ordered_json brain_json(const Brain& brain);

// A brain status object (or an array of the values in field order); a key of the wrong type
// refuses the whole value.
Result<Brain> read_brain(const json& value);
// The brain of a reply: its "brain" member, or the object itself when it has "mode" or "state".
std::optional<Brain> brain_from_reply(const json& value);

// GET "/api/status" of a local page within the status time-out; the default brain on any failure.
Brain fetch_brain_status(HttpClient& client, std::string_view page, const CompanionTimings& timings = {});

}  // namespace km
