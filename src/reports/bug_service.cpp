/*
 * Delivers one report to the bug service and sorts the outcome. A post picks the address,
 * completes the report's object into a body, sends it once and reads the answer; the HTTP status
 * then decides between accepted, busy and refused, while the answer only supplies the words.
 * Nothing is kept between calls, so the address is worked out anew for each post.
 */
#include "reports/bug_service.h"

#include <cstdlib>

#include "core/app_state.h"
#include "core/http.h"
#include "core/settings.h"
#include "core/text.h"
#include "reports/bug_queue.h"
#include "reports/reports_texts.h"

namespace km {
namespace texts = reports_texts;

std::string bug_service_address(AppState& state) {
  // getenv gives null for an unset variable, which must not reach the string_view. An empty or
  // invalid value falls through to the setting.
  if (const char* env = std::getenv("KELVORS_MODS_BUG_API"); env != nullptr) {
    const std::string_view value(env);
    if (!value.empty() && is_valid_utf8(value)) return std::string(value);
  }
  const Settings settings = settings_snapshot(state);
  if (settings.bug_api && !settings.bug_api->empty()) return *settings.bug_api;
  return std::string(kBuiltInBugApi);
}

// Works on a copy, so the caller's object stays as it was. With the id abcd1234, {"id":"abcd1234"}
// becomes {"id":"abcd1234","report_id":"abcd1234","schema":1}, while a report that brings its own
// schema keeps it. Data that is not an object is written unchanged.
std::string bug_report_body(std::string_view id, const json& data) {
  json body = data;
  if (body.is_object()) {
    if (!body.contains("report_id")) body["report_id"] = std::string(id);
    if (!body.contains("schema")) body["schema"] = 1;
  }
  // nlohmann's json keeps object members sorted by key at every depth; invalid UTF-8 cannot occur
  // in values that came through the JSON readers, and is replaced rather than thrown on otherwise.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

ApiResponse read_api_response(std::string_view body) {
  ApiResponse answer;
  const Status read = jr::read_document(body, [&](jr::Source& src) {
    return jr::read_record(src, "ApiResponse",
                           {
                               {"ok", jr::Presence::Defaulted, jr::into(answer.ok, jr::read_bool)},
                               {"issue", jr::Presence::Optional, jr::into(answer.issue, jr::read_string)},
                               {"number", jr::Presence::Optional, jr::into(answer.number, jr::read_any)},
                               {"url", jr::Presence::Optional, jr::into(answer.url, jr::read_string)},
                               {"message", jr::Presence::Optional, jr::into(answer.message, jr::read_string)},
                           });
  });
  // A read that fails late may already have filled some fields, so a fresh empty answer is
  // returned instead of the half-filled one.
  if (!read.ok()) return ApiResponse{};
  return answer;
}

BugServiceResult post_bug_report(AppState& state, std::string_view id, const json& data) {
  const std::string address = bug_service_address(state);
  const std::string body = bug_report_body(id, data);
  if (!state.http)
    return BugServiceError{BugServiceError::Kind::Busy, texts::unreachable(http_texts::kClientBuildFailed)};
  // Exactly one attempt, and no redirect: a report followed elsewhere would arrive without its
  // body, and one sent again on a fresh connection could arrive twice. A 3xx is refused below.
  HttpRequest request;
  request.url = address;
  request.headers = {std::string(texts::kClientHeader)};
  request.follow_redirects = false;
  request.single_attempt = true;
  auto sent = state.http->post_json(request, body);
  if (!sent.ok()) return BugServiceError{BugServiceError::Kind::Busy, texts::unreachable(sent.error())};

  const long status = sent->status;
  // A body that could not be received does not undo the status: a 200 still counts as accepted,
  // with the empty answer.
  const ApiResponse answer = sent->body_error ? ApiResponse{} : read_api_response(sent->body);
  if (status >= 200 && status <= 299) return answer;
  // Checked after 2xx, so what is left over, such as 302 or 404, is refused. The service's own
  // message goes before the built-in text in both cases.
  if (status == 429 || (status >= 500 && status <= 599)) {
    return BugServiceError{BugServiceError::Kind::Busy, answer.message ? *answer.message : texts::busy(status)};
  }
  return BugServiceError{BugServiceError::Kind::Refused, answer.message ? *answer.message : texts::refused(status)};
}

BugServiceResult post_bug_report(AppState& state, const BugReport& report) {
  // A report read from a game file becomes a JSON tree only here, for the time of its own post.
  return post_bug_report(state, report.id, report.data.to_json());
}

// The first fact that is present wins: the address, then the dry-run mark in the issue, then the
// number.
std::string bug_outcome_text(const ApiResponse& response) {
  if (response.url) return *response.url;
  if (response.issue && response.issue->starts_with(texts::kDryRunPrefix))
    return std::string(texts::kStoredUntilTrackerReady);
  if (!response.number || response.number->is_null()) return std::string(texts::kReceived);
  // A string is taken by its content, because dump would put quotes around it: "12" and 12 both
  // show as 12.
  if (response.number->is_string()) return texts::issue(response.number->get<std::string>());
  return texts::issue(response.number->dump());
}

}  // namespace km
