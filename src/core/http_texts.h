// Every text the HTTP client and its helpers (core/http.h) produce. A header of their own: the
// subsystems that name them (http_texts::) keep `texts` for their own texts' namespace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace km {
// "404 Not Found" (core/http.h).
std::string status_text(long code);
}  // namespace km

namespace km::http_texts {
inline std::string with_url(std::string_view url, std::string_view error) {
  return std::string(url) + ": " + std::string(error);
}
inline std::string http_status(long code) { return "HTTP " + status_text(code); }
inline constexpr std::string_view kUnknownStatus = "<unknown status code>";
inline constexpr std::string_view kUnsupportedScheme = "builder error: unsupported URL scheme (only http and https)";
inline constexpr std::string_view kInvalidUrl = "builder error: invalid URL";
inline constexpr std::string_view kClientBuildFailed = "could not build the HTTP client";
// A transport failure before a response: "error sending request: {cause}".
inline std::string sending(std::string_view cause) { return "error sending request: " + std::string(cause); }
// A failure while the body was read: "error reading response body: {cause}".
inline std::string reading_body(std::string_view cause) { return "error reading response body: " + std::string(cause); }
inline constexpr std::string_view kConnectionRefused = "connection refused";
inline constexpr std::string_view kTimedOut = "operation timed out";
inline constexpr std::string_view kConnectTimedOut = "connection timed out";
inline constexpr std::string_view kNetworkUnreachable = "network is unreachable";
inline constexpr std::string_view kNoRoute = "no route to host";
inline constexpr std::string_view kConnectionReset = "connection reset by peer";
inline std::string dns_error(std::string_view detail) {
  return "dns error: failed to lookup address information: " + std::string(detail);
}
inline constexpr std::string_view kRedirectRefused =
    "redirect refused: an https address may only redirect to https, and only http and https are followed";
inline constexpr std::string_view kTooManyRedirects = "too many redirects";
inline constexpr std::string_view kRequestNotStarted = "could not start a request";
inline std::string could_not_connect(std::string_view detail) { return "could not connect: " + std::string(detail); }
inline constexpr std::string_view kClosedWithoutAnswer = "the server closed the connection without answering";
inline constexpr std::string_view kBodyCutShort = "the connection closed before the whole body arrived";
inline std::string tls_error(std::string_view detail) { return "tls error: " + std::string(detail); }
// A body longer than the request's limit: "the response body is larger than the limit of 32 MB".
inline std::string body_too_large(uint64_t limit) {
  const uint64_t mb = 1024 * 1024;
  const std::string amount = limit % mb == 0 ? std::to_string(limit / mb) + " MB" : std::to_string(limit) + " bytes";
  return "the response body is larger than the limit of " + amount;
}
inline std::string download_file_failed(std::string_view os_error) {
  return "could not write the download: " + std::string(os_error);
}
inline std::string download_seal_failed(std::string_view os_error) {
  return "could not seal the download in memory: " + std::string(os_error);
}
inline constexpr std::string_view kHttpsOnly = "builder error: this client speaks only https";
// A client's own cap (the self-updater's) on every answer.
inline std::string answer_too_large(uint64_t limit) {
  return "the answer is larger than the limit of " + std::to_string(limit) + " bytes";
}
}  // namespace km::http_texts
