#include "core/http.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/address_policy.h"
#include "core/app_config.h"
#include "core/text.h"

namespace km {
namespace {

using namespace http_texts;

// Reason phrases as the HTTP status code registry names them today (RFC 9110 renamed 413 and 422;
// 418 is reserved there as unused, so it has no phrase).
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return kUnknownStatus;
  }
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer saw.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  long last_status = 0;         // status of the last response head received
  bool refused_status = false;  // the body of a non-2xx answer was refused unread
  uint64_t limit = 0;           // the longest body accepted
  uint64_t received = 0;
  bool too_large = false;                                         // the body passed the limit: the transfer was stopped
  const std::function<Status(std::string_view)>* sink = nullptr;  // the body goes here when set
  std::optional<std::string> sink_error;                          // why the sink refused a piece
  bool client_cap = false;                                        // the limit is the client's own cap on every answer
  // The head of a final status is complete (the blank line after its headers), so a POST's reply
  // cut off inside its head counts as no reply.
  bool head_done = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.size() > 9 && line.substr(0, 5) == "HTTP/") {
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      long code = 0;
      for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      transfer->last_status = code;
    }
  }
  if ((line == "\r\n" || line == "\n") && transfer->last_status >= 200) transfer->head_done = true;
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code <= 299) {
    const size_t n = size * count;
    if (transfer->received + n > transfer->limit) {
      transfer->too_large = true;
      return 0;
    }
    transfer->received += n;
    if (transfer->sink == nullptr) {
      transfer->body.append(data, n);
      return n;
    }
    if (Status taken = (*transfer->sink)(std::string_view(data, n)); !taken.ok()) {
      transfer->sink_error = taken.error();
      return 0;
    }
    return n;
  }
  if (code >= 300 && code <= 399) return size * count;  // a redirect's own body, never kept
  // The body of a refused answer is not read: stop the transfer here.
  transfer->refused_status = true;
  return 0;
}

// Keeps the body of every answer: a POST's caller reads the service's words whatever the status.
size_t on_any_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->limit != 0 && transfer->body.size() + size * count > transfer->limit) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, size * count);
  return size * count;
}

long os_errno_of(CURL* easy) {
  long value = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &value);
  return value;
}

std::string os_cause(long os_errno, std::string_view fallback) {
  switch (os_errno) {
    case ECONNREFUSED: return std::string(kConnectionRefused);
    case ENETUNREACH: return std::string(kNetworkUnreachable);
    case EHOSTUNREACH: return std::string(kNoRoute);
    case ECONNRESET: return std::string(kConnectionReset);
    case ETIMEDOUT: return std::string(kConnectTimedOut);
    default: return std::string(fallback);
  }
}

// The description of a failed transfer, worded so that the page can tell a network failure.
std::string transport_failure(CURLcode code, const Transfer& transfer, const char* error_buffer) {
  const std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  const bool in_body = transfer.last_status >= 200 && transfer.last_status <= 299;
  const auto phrase = [&](const std::string& cause) { return in_body ? reading_body(cause) : sending(cause); };
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first address was checked before the transfer, so this is where a redirect led.
      return sending(kRedirectRefused);
    case CURLE_TOO_MANY_REDIRECTS: return sending(kTooManyRedirects);
    case CURLE_URL_MALFORMAT: return std::string(kInvalidUrl);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return sending(dns_error(detail));
    case CURLE_COULDNT_CONNECT: return sending(os_cause(os_errno_of(transfer.easy), could_not_connect(detail)));
    case CURLE_OPERATION_TIMEDOUT: return phrase(std::string(kTimedOut));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return phrase(os_cause(os_errno_of(transfer.easy), detail));
    case CURLE_GOT_NOTHING: return sending(kClosedWithoutAnswer);
    case CURLE_PARTIAL_FILE: return reading_body(kBodyCutShort);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return sending(tls_error(detail));
    default: return phrase(detail);
  }
}

}  // namespace

// The share handle: connections, DNS answers and TLS sessions are reused by every request.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

  Shared() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}
HttpClient::~HttpClient() = default;

bool HttpClient::pooled() const { return shared_ && shared_->share != nullptr; }

namespace {
// One request in the making: the easy handle, its header lines, what the transfer sees and curl's
// own words for a failure. Everything is freed with it.
struct Exchange {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

// The receive buffer of a request whose body goes to a sink.
constexpr long kArchiveReceiveBuffer = 512L * 1024;

// How a verb reads the answer's body.
struct BodyReading {
  curl_write_callback write;
  uint64_t limit;  // the longest body taken (the client's own cap may lower it)
  const std::function<Status(std::string_view)>* sink = nullptr;  // the body goes here when set
  bool declared_limit = false;  // a declared length over the limit ends the request before the body
};

// The one setup of every request, whatever its verb: the address checked against the schemes the
// client speaks, the share handle, the schemes and redirects allowed, proxies, the user agent, the
// time-outs, the trust roots, the speed and size limits, the header lines (the verb's own first)
// and, for a POST, its body, which must outlive the exchange.
Status set_up(Exchange& x, CURLSH* share, const HttpClientOptions& options, const HttpRequest& request,
              const std::vector<const char*>& verb_headers, const std::string* post_body, const BodyReading& reading) {
  const bool https = starts_with_ci(request.url, "https://");
  if (!https && !starts_with_ci(request.url, "http://")) return err(std::string(kUnsupportedScheme));
  if (options.https_only && !https) return err(std::string(kHttpsOnly));
  x.easy = curl_easy_init();
  if (!x.easy) return err(sending(kRequestNotStarted));
  CURL* easy = x.easy;

  Transfer& transfer = x.transfer;
  transfer.easy = easy;
  transfer.limit = reading.limit;
  transfer.sink = reading.sink;
  if (options.max_body_bytes != 0 && options.max_body_bytes < transfer.limit) {
    transfer.limit = options.max_body_bytes;
    transfer.client_cap = true;
  }
  for (const char* header : verb_headers) x.headers = curl_slist_append(x.headers, header);
  for (const std::string& header : request.headers) x.headers = curl_slist_append(x.headers, header.c_str());
  const auto timeout =
      request.timeout ? *request.timeout : (request.document ? options.document_timeout : options.request_timeout);
  // A companion's own page is never redirected elsewhere and never reached through a proxy.
  const bool follow = request.follow_redirects && !request.local_page;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   options.https_only ? "https" : allowed_redirect_protocols(request.url).c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
  if (request.local_page) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, x.error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, reading.write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  if (reading.declared_limit)
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));
  if (request.head) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  if (x.headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, x.headers);
  if (!options.trust_root_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.trust_root_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (options.low_speed_window.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_window.count()));
  }
  if (request.single_attempt) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (post_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post_body->data());
  }
  return ok_status();
}

// A redirect that was not followed ends the request as a failure, whatever the verb.
bool is_refused_redirect(CURLcode code) {
  return code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS;
}
}  // namespace

Result<HttpReply> HttpClient::send(const HttpRequest& request) { return perform(request, true); }

Result<std::string> HttpClient::get(const HttpRequest& request) {
  KM_ASSIGN(HttpReply reply, perform(request, false));
  return std::move(reply.body);
}

// One GET (or HEAD) with the client's limits. `keep_any_status`: a non-2xx final status is
// answered (its body unread) instead of being refused.
Result<HttpReply> HttpClient::perform(const HttpRequest& request, bool keep_any_status) {
  Exchange x;
  const uint64_t limit = request.body_limit != 0 ? request.body_limit : options_.archive_limit;
  KM_TRY(set_up(x, shared_->share, options_, request, {}, nullptr,
                BodyReading{.write = &on_body,
                            .limit = limit,
                            .sink = request.body_sink ? &request.body_sink : nullptr,
                            .declared_limit = true}));
  // A body handed to a sink is an archive: a larger receive buffer takes it in far fewer pieces
  // than curl's default of 16 KB.
  if (request.body_sink) curl_easy_setopt(x.easy, CURLOPT_BUFFERSIZE, kArchiveReceiveBuffer);
  const Transfer& transfer = x.transfer;

  const CURLcode code = curl_easy_perform(x.easy);
  long status = 0;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);

  if (transfer.refused_status) {
    if (keep_any_status) return HttpReply{status, {}, {}};
    return err(http_status(status));
  }
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    if (transfer.client_cap) return err(reading_body(answer_too_large(transfer.limit)));
    return err(body_too_large(transfer.limit));
  }
  if (transfer.sink_error) return err(download_file_failed(*transfer.sink_error));
  if (code != CURLE_OK) return err(transport_failure(code, transfer, x.error_buffer));
  if (status < 200 || status > 299) {
    if (keep_any_status) return HttpReply{status, {}, {}};
    return err(http_status(status));
  }
  return HttpReply{status, std::move(x.transfer.body), {}};
}

Result<HttpReply> HttpClient::post_json(const HttpRequest& request, const std::string& body) {
  return perform_post(request, body, true);
}

Result<HttpReply> HttpClient::post(const HttpRequest& request, const std::string& body) {
  return perform_post(request, body, false);
}

// A POST's answer is a small JSON document. `json_body`: the body goes out as JSON and the answer's
// body is read whatever its status, and any status that arrived stands; otherwise the reply head
// must be whole and only a 2xx body is read.
Result<HttpReply> HttpClient::perform_post(const HttpRequest& request, const std::string& body, bool json_body) {
  Exchange x;
  // An empty "Expect:" sends the body at once instead of waiting for a "100 Continue".
  const std::vector<const char*> verb_headers =
      json_body ? std::vector<const char*>{"Content-Type: application/json", "Expect:"}
                : std::vector<const char*>{"Expect:"};
  KM_TRY(set_up(x, shared_->share, options_, request, verb_headers, &body,
                BodyReading{.write = json_body ? &on_any_body : &on_body, .limit = options_.document_limit}));
  const Transfer& transfer = x.transfer;

  const CURLcode code = curl_easy_perform(x.easy);
  long status = 0;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);

  if (is_refused_redirect(code)) return err(transport_failure(code, transfer, x.error_buffer));
  if (json_body) {
    // A status arrived: the answer stands, with or without its whole body.
    if (status != 0) {
      HttpReply reply{status, {}, {}};
      if (code == CURLE_OK)
        reply.body = std::move(x.transfer.body);
      else
        reply.body_error = transport_failure(code, transfer, x.error_buffer);
      return reply;
    }
    if (code != CURLE_OK) return err(transport_failure(code, transfer, x.error_buffer));
    return err(sending(kClosedWithoutAnswer));
  }
  if (status == 0 || !transfer.head_done) {
    // Worded as a failure before the answer, wherever the head broke off.
    Transfer before_answer;
    before_answer.easy = x.easy;
    if (code != CURLE_OK) return err(transport_failure(code, before_answer, x.error_buffer));
    return err(sending(kClosedWithoutAnswer));
  }
  HttpReply reply{status, {}, {}};
  if (status < 200 || status > 299) return reply;  // its body was refused unread
  if (code != CURLE_OK)
    reply.body_error = transport_failure(code, transfer, x.error_buffer);
  else
    reply.body = std::move(x.transfer.body);
  return reply;
}

HttpClientOptions default_http_client_options() {
  HttpClientOptions options;
  options.user_agent = std::string(config::kUserAgent);
  return options;
}

Result<std::shared_ptr<HttpClient>> make_http_client() { return make_http_client(default_http_client_options()); }

Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions options) {
  global_init_once();
  auto client = std::make_shared<HttpClient>(std::move(options));
  if (!client->pooled()) return err(std::string(kClientBuildFailed));
  return client;
}

std::string cache_bust_url(std::string_view url) { return cache_bust_url(url, std::chrono::system_clock::now()); }

std::string cache_bust_url(std::string_view url, std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const uint64_t millis = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? "?" : "&";
  out += "t=" + std::to_string(millis);
  return out;
}

Result<json> parse_json_document(std::string_view bytes) {
  jr::TextSource src(bytes);
  KM_ASSIGN(json value, jr::read_any(src));
  KM_TRY(src.finish());
  return value;
}

Result<std::string> http_get_document_bytes(HttpClient& client, const std::string& url) {
  auto body = client.get(HttpRequest{.url = cache_bust_url(url),
                                     .headers = {"Cache-Control: no-cache"},
                                     .document = true,
                                     .body_limit = client.options().document_limit});
  if (!body.ok()) return err(with_url(url, body.error()));
  return std::move(body).value();
}

Result<json> http_get_text(HttpClient& client, const std::string& url) {
  KM_ASSIGN(std::string body, http_get_document_bytes(client, url));
  auto value = parse_json_document(body);
  if (!value.ok()) return err(with_url(url, value.error()));
  return std::move(value).value();
}

Result<std::string> http_get_bytes(HttpClient& client, const std::string& url) {
  auto body = client.get(HttpRequest{.url = url, .body_limit = client.options().archive_limit});
  if (!body.ok()) return err(with_url(url, body.error()));
  return std::move(body).value();
}

std::string status_text(long code) { return std::to_string(code) + " " + std::string(reason_phrase(code)); }

}  // namespace km
