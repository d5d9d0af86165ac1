// The one HTTP client of the application and the GET helpers every subsystem uses to talk to the
// maker's download server. Built on libcurl: one easy handle per request, one share handle for
// connections, DNS answers and TLS sessions, proxies taken from the environment.
//
// The client speaks only http and https (a document can never make it open file:, ftp: or any other
// scheme), and a redirect from an https address may only go to https, so a download whose checksum
// came over https cannot be downgraded by a network attacker. Its texts: core/http_texts.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_texts.h"
#include "core/json_read.h"
#include "core/result.h"

namespace km {

// Limits of the client. The defaults are the shipped values; tests shorten them.
struct HttpClientOptions {
  std::string user_agent;                              // "KelvorsMods/{version}"
  std::chrono::milliseconds connect_timeout{15'000};   // every request
  std::chrono::milliseconds request_timeout{300'000};  // a whole exchange, unless the request sets its own
  std::chrono::milliseconds document_timeout{20'000};  // a whole JSON document request
  long max_redirects = 10;
  // Empty: the system's trust roots. Set: only the certificates in this file verify a TLS peer (no
  // default CA folder, nothing an environment variable names). The self-updater sets the system
  // bundle, tests a certificate of their own, in code; no setting reaches it.
  std::string trust_root_file;
  // A server that never stops sending must not grow the process: a body longer than its limit
  // ends the request. Documents (catalog, release, history, manifest) are small; archives are
  // bounded by what the zip reader would unpack anyway.
  uint64_t document_limit = 32ull * 1024 * 1024;  // 32 MB
  uint64_t archive_limit = 512ull * 1024 * 1024;  // 512 MB
  // A client that must not be steered from outside (the self-updater) sets these too.
  bool https_only = false;                   // refuse http:// addresses and redirects to them
  std::chrono::seconds low_speed_window{0};  // abort when no byte arrives for this long (0: off)
  uint64_t max_body_bytes = 0;               // abort an answer whose body grows past this (0: no cap)
};

HttpClientOptions default_http_client_options();

// One request, whatever its verb: every verb goes through the same setup of these options.
struct HttpRequest {
  std::string url;                   // the address actually requested
  std::vector<std::string> headers;  // extra "Name: value" lines
  bool document = false;             // true: the client's document time-out replaces the request time-out
  // Bounds this whole request in place of the client's request time-out.
  std::optional<std::chrono::milliseconds> timeout;
  // A companion's local page: no redirect is followed and no proxy is used.
  bool local_page = false;
  uint64_t body_limit = 0;  // the longest body accepted; 0: the client's archive limit
  // When set, each piece of a 2xx body goes to this sink as it arrives instead of into memory; an
  // error (a system error text) stops the transfer.
  std::function<Status(std::string_view)> body_sink;
  bool head = false;  // a HEAD request: only the status is of interest
  // False: no redirect is followed, a 3xx is the final answer (a POST's body must not be lost to a
  // redirect that carries on without it). A companion's local page never follows one either.
  bool follow_redirects = true;
  // The request goes out exactly once: on a connection of its own (closed after it) and over
  // HTTP/1.1. libcurl sends a request again by itself when a reused connection turns out to be
  // closed, and over HTTP/2 when a stream is refused; neither can happen on a new HTTP/1.1
  // connection. For requests that must not arrive twice (a report).
  bool single_attempt = false;
};

// The final answer of any verb: its status and its body as the verb keeps it (see each verb), and
// for a POST the reason its body could not be read whole.
struct HttpReply {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the GET and collects a 2xx body. A failure is the description only (without the address):
  // "HTTP 404 Not Found", or a transport description carrying the phrases the page recognises.
  Result<std::string> get(const HttpRequest& request);
  // Sends the request and answers the final status whatever it is; only a transport failure (no
  // answer, a body that broke off or outgrew the cap) is an error.
  Result<HttpReply> send(const HttpRequest& request);

  // Sends `body` as a JSON POST ("Content-Type: application/json" and the request's header lines)
  // and reads the whole answer whatever its status; a body that could not be read whole leaves
  // `body_error` set, and the status still stands. An empty "Expect:" header is always sent, so a
  // large body goes out at once instead of waiting for a "100 Continue" that a server may never
  // send. The answer is read up to the client's document limit. The error is a transport failure
  // before any response arrived (or a refused redirect), worded like get()'s.
  Result<HttpReply> post_json(const HttpRequest& request, const std::string& body);

  const HttpClientOptions& options() const { return options_; }
  // False when the share handle could not be made (the client is then not handed out).
  bool pooled() const;

  // Sends `body` as a POST with the request's headers (the caller names the content type), and
  // tells apart how far the answer got: an error when no reply head arrived (worded like get()'s
  // transport failures), else the status, and for a 2xx status the body or why it broke off. The
  // body of any other status is not read.
  Result<HttpReply> post(const HttpRequest& request, const std::string& body);

 private:
  Result<HttpReply> perform(const HttpRequest& request, bool keep_any_status);
  Result<HttpReply> perform_post(const HttpRequest& request, const std::string& body, bool json_body);
  struct Shared;
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// The shipped client: user agent "KelvorsMods/0.1.23", 15 s to connect, 300 s for a whole request.
Result<std::shared_ptr<HttpClient>> make_http_client();
Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions options);

// The address with "t={wall-clock milliseconds}" appended after "?" (or "&" when it holds a "?").
std::string cache_bust_url(std::string_view url);
std::string cache_bust_url(std::string_view url, std::chrono::system_clock::time_point now);

// A JSON document: cache-busted address, "Cache-Control: no-cache", the document time-out, 2xx only,
// the body read as exactly one JSON value. Failures read "{url}: {error}" with the caller's address.
Result<json> http_get_text(HttpClient& client, const std::string& url);

// The body read as one JSON value (any type, white space around it, nothing after it), nested at most
// as deep as records may be. The error names the line and column.
Result<json> parse_json_document(std::string_view bytes);

// The bytes of a JSON document request, shaped like http_get_text (cache-busted address,
// "Cache-Control: no-cache", the document time-out, 2xx only) but not parsed, for callers that read
// the body with their own record reader. Failures read "{url}: {error}".
Result<std::string> http_get_document_bytes(HttpClient& client, const std::string& url);

// A file: a plain GET bounded only by the client's own limits (time-outs, the archive size limit).
// Failures read "{url}: {error}".
Result<std::string> http_get_bytes(HttpClient& client, const std::string& url);

// "404 Not Found"; "599 <unknown status code>" for a code the table does not know.
std::string status_text(long code);

}  // namespace km
