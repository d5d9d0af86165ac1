#include "companion/local_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "companion/companion_files.h"
#include "companion/companion_texts.h"
#include "core/http.h"
#include "core/text.h"

namespace km {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one curl URL handle for its scope. curl_url answers null when memory runs out, so a user
// checks `handle` first. The struct must not be copied, as both copies would free the same handle.
struct UrlHandle {
  CURLU* handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// The serialised form: lower-case scheme and host, no default port, a path of at least "/".
std::string serialised(const UrlHandle& url) {
  auto whole = url.get(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!whole) return {};
  auto scheme = url.get(CURLUPART_SCHEME);
  auto host = url.get(CURLUPART_HOST);
  std::string text = *whole;
  if (scheme && text.starts_with(*scheme + "://")) {
    text = ascii_lower(*scheme) + text.substr(scheme->size());
    if (host) {
      const size_t at = text.find(*host, ascii_lower(*scheme).size() + 3);
      if (at != std::string::npos) text.replace(at, host->size(), ascii_lower(*host));
    }
  }
  return text;
}

// Never negative, because poll takes a negative time as no limit at all. A deadline that has
// passed gives 0, which makes poll look once without waiting.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// The title of a reply that carries no marker.
std::string page_title(std::string_view text) {
  const std::string_view open = "<title>";
  const size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  std::string_view title = text.substr(start + open.size());
  title = title.substr(0, title.find(open));
  title = title.substr(0, title.find("</title>"));
  title = trim_unicode(title);
  // The first 60 Unicode scalar values (the text is valid UTF-8 here).
  size_t end = 0;
  // Each turn takes a first byte and then its continuation bytes (10xxxxxx), so the cut never
  // falls inside a character: 61 two-byte letters are cut to 120 bytes.
  for (int count = 0; end < title.size() && count < 60; ++count) {
    ++end;
    while (end < title.size() && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(title.substr(0, end));
}

}  // namespace

std::optional<NetworkAddress> local_page_address(std::string_view page) {
  // The "/" is a placeholder: only the verdict on scheme and host counts here. The address is
  // tested as well because the name localhost does not by itself prove where it resolves to.
  if (!local_page_url(page, "/").ok()) return std::nullopt;
  auto address = parse_page_address(page);
  if (!address || !address->is_loopback()) return std::nullopt;
  return address;
}

PageProbe probe_companion_page(std::string_view page, const CompanionTimings& timings) {
  auto address = local_page_address(page);
  if (!address) return {};

  // Non-blocking, so that connect, send and recv return at once and the waiting is done in poll,
  // which takes a time limit.
  const int fd = ::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd wait{fd, POLLOUT, 0};
    if (::poll(&wait, 1, static_cast<int>(timings.probe_connect.count())) <= 0) return {};
    // A failed connection also makes the socket writable, so only SO_ERROR tells a success from,
    // say, a refusal.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  }

  const std::string request = "GET / HTTP/1.0\r\nHost: " + address->text() + "\r\n\r\n";
  const auto send_deadline = Clock::now() + timings.probe_send;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, milliseconds_until(send_deadline)) > 0) continue;
    }
    break;  // a failed or stalled send: judge on what the reply brings
  }

  // The whole read is bounded, not each read, so a trickling peer cannot hold the probe.
  const auto read_deadline = Clock::now() + timings.probe_read;
  std::string reply;
  char buffer[8192];
  while (reply.size() < timings.probe_max_bytes) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, milliseconds_until(read_deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // The last read shrinks so that the reply never passes the cap: with a cap of 10000 and 8192
    // bytes held, 1808 are asked for.
    const size_t room = std::min(sizeof buffer, timings.probe_max_bytes - reply.size());
    const ssize_t n = ::recv(fd, buffer, room, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }

  const std::string text = utf8_lossy(reply);
  if (text.find(companion_texts::kMarkerCompanion) != std::string::npos ||
      text.find(companion_texts::kMarkerKelvors) != std::string::npos) {
    return PageProbe{PageProbe::Kind::Ours, {}};
  }
  // Reached after a successful connect even when nothing came back: the port is taken, so an empty
  // reply is Other with an empty title and not Free.
  return PageProbe{PageProbe::Kind::Other, page_title(text)};
}

Result<std::string> local_page_url(std::string_view page, std::string_view path) {
  UrlHandle url;
  if (!url.handle) return err(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  const std::string page_text(page);
  // The flag lets the parser take schemes curl does not support, so that such a page is refused
  // below as not local and not with a parser message.
  if (CURLUcode rc = curl_url_set(url.handle, CURLUPART_URL, page_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return err(curl_url_strerror(rc));
  }
  const std::string scheme = ascii_lower(url.get(CURLUPART_SCHEME).value_or(""));
  const std::string host = ascii_lower(url.get(CURLUPART_HOST).value_or(""));
  if (scheme != "http" || (host != "127.0.0.1" && host != "localhost")) {
    return err(companion_texts::not_local_page(serialised(url)));
  }
  const std::string path_text(path);
  if (CURLUcode rc = curl_url_set(url.handle, CURLUPART_URL, path_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return err(curl_url_strerror(rc));
  }
  return serialised(url);
}

ordered_json brain_json(const Brain& brain) {
  ordered_json out = ordered_json::object();
  out["mode"] = brain.mode;
  out["state"] = brain.state;
  out["progress"] = brain.progress ? ordered_json(static_cast<int>(*brain.progress)) : ordered_json(nullptr);
  out["model"] = value_or_null(brain.model);
  out["ready"] = brain.ready;
  out["error"] = value_or_null(brain.error);
  return out;
}

namespace {

Status read_text_field(const json& value, std::string& into) {
  if (!value.is_string()) return err(std::string(companion_texts::kBrainNotText));
  into = value.get<std::string>();
  return ok_status();
}

Status read_optional_text(const json& value, std::optional<std::string>& into) {
  if (value.is_null()) {
    into.reset();
    return ok_status();
  }
  if (!value.is_string()) return err(std::string(companion_texts::kBrainNotOptionalText));
  into = value.get<std::string>();
  return ok_status();
}

Status read_brain_progress(const json& value, std::optional<uint8_t>& into) {
  if (value.is_null()) {
    into.reset();
    return ok_status();
  }
  // The JSON library keeps a parsed non-negative integer as unsigned, so 42 is taken here. The
  // signed branch below serves values set from a signed integer in code; its range is tested
  // before the narrowing cast.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= 255) {
    into = static_cast<uint8_t>(value.get<uint64_t>());
    return ok_status();
  }
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() >= 0 &&
      value.get<int64_t>() <= 255) {
    into = static_cast<uint8_t>(value.get<int64_t>());
    return ok_status();
  }
  return err(std::string(companion_texts::kBrainBadProgress));
}

Status read_ready(const json& value, bool& into) {
  if (!value.is_boolean()) return err(std::string(companion_texts::kBrainNotBoolean));
  into = value.get<bool>();
  return ok_status();
}

}  // namespace

// Starts from the defaults and overwrites what is given, so a shorter array or a missing key
// leaves its field at the default: ["a", "b", 40] sets mode, state and progress only. An unknown
// object key is passed over.
Result<Brain> read_brain(const json& value) {
  Brain brain;
  if (value.is_array()) {
    if (value.size() > 6) return err(companion_texts::brain_too_long(value.size()));
    const size_t n = value.size();
    if (n > 0) KM_TRY(read_text_field(value[0], brain.mode));
    if (n > 1) KM_TRY(read_text_field(value[1], brain.state));
    if (n > 2) KM_TRY(read_brain_progress(value[2], brain.progress));
    if (n > 3) KM_TRY(read_optional_text(value[3], brain.model));
    if (n > 4) KM_TRY(read_ready(value[4], brain.ready));
    if (n > 5) KM_TRY(read_optional_text(value[5], brain.error));
    return brain;
  }
  if (!value.is_object()) return err(std::string(companion_texts::kBrainNotObject));
  for (const auto& [key, member] : value.items()) {
    if (key == "mode")
      KM_TRY(read_text_field(member, brain.mode));
    else if (key == "state")
      KM_TRY(read_text_field(member, brain.state));
    else if (key == "progress")
      KM_TRY(read_brain_progress(member, brain.progress));
    else if (key == "model")
      KM_TRY(read_optional_text(member, brain.model));
    else if (key == "ready")
      KM_TRY(read_ready(member, brain.ready));
    else if (key == "error")
      KM_TRY(read_optional_text(member, brain.error));
  }
  return brain;
}

std::optional<Brain> brain_from_reply(const json& value) {
  if (!value.is_object()) return std::nullopt;
  // A "brain" member decides alone: if it cannot be read the answer is none, even when the outer
  // object has a "mode".
  if (auto inner = value.find("brain"); inner != value.end()) {
    auto brain = read_brain(*inner);
    if (!brain.ok()) return std::nullopt;
    return *brain;
  }
  // One of these keys is required because read_brain accepts an object without known keys, even an
  // empty one, and would turn an unrelated reply into the default brain.
  if (value.contains("mode") || value.contains("state")) {
    auto brain = read_brain(value);
    if (!brain.ok()) return std::nullopt;
    return *brain;
  }
  return std::nullopt;
}

Brain fetch_brain_status(HttpClient& client, std::string_view page, const CompanionTimings& timings) {
  auto url = local_page_url(page, "/api/status");
  if (!url.ok()) return {};
  HttpRequest request;
  request.url = *url;
  request.timeout = timings.status_request;
  request.local_page = true;
  auto body = client.get(request);
  if (!body.ok()) return {};
  auto value = parse_json_document(*body);
  if (!value.ok()) return {};
  return brain_from_reply(*value).value_or(Brain{});
}

}  // namespace km
