// The one way a report reaches the maker's bug service: one JSON POST per report, the service's
// answer read whatever the status, and every failure sorted into "busy" (stop sending, try later)
// or "refused" (skip this report, go on with the next).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_read.h"

namespace km {

struct AppState;
struct BugReport;

// The built-in address of the maker's bug service.
inline constexpr std::string_view kBuiltInBugApi = "https://bugs.kelvorsmods.com/api/bug";

// The service's answer. An unreadable answer is the empty one.
struct ApiResponse {
  bool ok = false;
  std::optional<std::string> issue;
  std::optional<json> number;  // any JSON type; null counts as absent
  std::optional<std::string> url;
  std::optional<std::string> message;
  bool operator==(const ApiResponse&) const = default;
};

struct BugServiceError {
  enum class Kind {
    Busy,     // unreachable, 429 or 5xx: the caller stops sending
    Refused,  // any other status outside 2xx: the caller may go on with the next report
  };
  Kind kind;
  std::string text;
  bool operator==(const BugServiceError&) const = default;
};

using BugServiceResult = std::variant<ApiResponse, BugServiceError>;

// KELVORS_MODS_BUG_API when it is set, valid UTF-8 and not empty; else the `bug_api` setting when
// not empty; else the built-in address. Used as it is.
std::string bug_service_address(AppState& state);

// The body as sent: the report object with `report_id` (the id) and `schema` (1) added only when
// missing, written compactly with every object's keys in byte order.
std::string bug_report_body(std::string_view id, const json& data);

// Reads the service's answer body: one object (or an array of at most five values in field
// order), nothing after it; a repeated key or a wrong type makes it the empty answer.
ApiResponse read_api_response(std::string_view body);

// Sends one report with exactly one attempt. 2xx answers the service's answer; the rest fail.
BugServiceResult post_bug_report(AppState& state, const BugReport& report);
// The same for a report given by its id and object.
BugServiceResult post_bug_report(AppState& state, std::string_view id, const json& data);

// The line shown for an accepted report: its address, the dry-run note, "received", or
// "issue {number}".
std::string bug_outcome_text(const ApiResponse& response);

}  // namespace km
