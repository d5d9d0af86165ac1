/*
 * Decides from the text of an address alone, with no name lookup, whether it is https or plain
 * http to this machine. The public check cuts the authority out of an http address, refuses
 * unexpected characters, strips a port of digits and hands the bare host to the loopback test. A
 * separate function picks the redirect schemes. No state is kept between calls.
 */
#include "core/address_policy.h"

#include <cctype>
#include <string>

#include "core/text.h"

namespace km {

namespace {
bool is_loopback_host(std::string_view host) {
  if (host == "[::1]") return true;
  const std::string lower = ascii_lower(host);
  if (lower == "localhost") return true;
  // 127.0.0.0/8 as four decimal parts.
  int parts = 0;
  size_t start = 0;
  std::string_view first;
  // With <=, a trailing dot still yields one last empty part, which the check below refuses.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    start = dot + 1;
    if (dot == host.size()) break;
  }
  return parts == 4 && first == "127";
}
}  // namespace

bool is_https_or_loopback(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Anything odd in the authority (user info, back slashes, spaces) disqualifies it: only a plain
  // loopback host with an optional port counts.
  for (char c : authority) {
    const bool fine =
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!fine) return false;
  }
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    // The brackets stay on the host, since the loopback test compares it with "[::1]".
    host = host.substr(0, close + 1);
    if (!after.empty() && !after.starts_with(":")) return false;
    after = after.empty() ? after : after.substr(1);
    for (char c : after)
      if (c < '0' || c > '9') return false;
    return is_loopback_host(host);
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    for (char c : host.substr(colon + 1))
      if (c < '0' || c > '9') return false;
    host = host.substr(0, colon);
  }
  return is_loopback_host(host);
}

std::string allowed_redirect_protocols(std::string_view url) {
  return starts_with_ci(url, "https://") ? "https" : "http,https";
}

}  // namespace km
