/*
 * Reads the JSON manifest that announces an application update and picks the download to use from
 * it. The parser turns the body into a checked structure field by field and returns at the first
 * problem, so a caller gets either a whole manifest or one error. Its date and URL checks are
 * plain functions over text that keep no state. The chooser then works on the parsed manifest and
 * a list of platform keys, and reports an entry that is missing only at that point.
 */
#include "updates/app_update_manifest.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "core/http.h"
#include "core/text.h"
#include "updates/updates_texts.h"

namespace km {
namespace {

using namespace updates_texts;

// A missing key and an explicit null both give an empty optional; a value of another type is an
// error, not an absence.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return err(not_a_string(key));
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::string> required_string(const json& object, std::string_view key) {
  KM_ASSIGN(std::optional<std::string> value, optional_string(object, key));
  if (!value) return err(missing_field(key));
  return std::move(*value);
}

Result<std::string> required_url(const json& object, std::string_view key) {
  KM_ASSIGN(std::string url, required_string(object, key));
  if (Status parsed = check_absolute_url(url); !parsed.ok()) return err(invalid_value(key, parsed.error()));
  return url;
}

// One malformed entry fails the whole map, even when it belongs to a platform this machine would
// not choose.
Result<std::map<std::string, AppUpdatePlatform>> read_platforms(const json& value) {
  if (!value.is_object()) return err(std::string(kPlatformsNotObject));
  std::map<std::string, AppUpdatePlatform> platforms;
  for (const auto& [key, entry] : value.items()) {
    if (!entry.is_object()) return err(platform_entry_not_object(key));
    AppUpdatePlatform platform;
    KM_ASSIGN(platform.url, required_url(entry, "url"));
    KM_ASSIGN(platform.signature, required_string(entry, "signature"));
    platforms.emplace(key, std::move(platform));
  }
  return platforms;
}

// Reads exactly `count` digits at `from`. The length test comes first, so a short text is refused
// before any character is read. `value` may hold a partial number after a failure.
bool digits(std::string_view text, size_t from, size_t count, int& value) {
  if (from + count > text.size()) return false;
  value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, because it indexes the table. Centuries are leap years only when
// divisible by 400: February has 29 days in 2000 and 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Checks the shape first and the ranges last, so a text with both kinds of fault is reported as
// malformed.
Status check_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM); "t", "z" and a space for "T" are allowed.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const auto need = [&](size_t size) { return text.size() >= size; };
  const auto at = [&](size_t i, std::initializer_list<char> allowed) {
    for (char c : allowed)
      if (text[i] == c) return true;
    return false;
  };
  if (!need(19)) {
    // Name a wrong character before a short text when there is one.
    for (size_t i = 0; i < text.size(); ++i) {
      // Separator positions are skipped whatever they hold: "2024-0x" reports a wrong character,
      // while "2024-01" and "2024/01" report a short text.
      const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
      if (!separator && !std::isdigit(static_cast<unsigned char>(text[i]))) return err(std::string(kDateInvalidChars));
    }
    return err(std::string(kDateTooShort));
  }
  if (!digits(text, 0, 4, year) || !at(4, {'-'}) || !digits(text, 5, 2, month) || !at(7, {'-'}) ||
      !digits(text, 8, 2, day) || !at(10, {'T', 't', ' '}) || !digits(text, 11, 2, hour) || !at(13, {':'}) ||
      !digits(text, 14, 2, minute) || !at(16, {':'}) || !digits(text, 17, 2, second))
    return err(std::string(kDateInvalidChars));
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    const size_t start = ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    // At least one digit must follow the point: a text ending in "." is too short, while ".Z" has
    // a wrong character.
    if (pos == start) return err(std::string(pos == text.size() ? kDateTooShort : kDateInvalidChars));
  }
  if (pos >= text.size()) return err(std::string(kDateTooShort));
  int offset_hour = 0, offset_minute = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    // A numeric offset takes six characters, sign included, as in "+02:00"; this test also covers
    // the direct read of the colon below.
    if (text.size() < pos + 6) return err(std::string(kDateTooShort));
    if (!digits(text, pos + 1, 2, offset_hour) || text[pos + 3] != ':' || !digits(text, pos + 4, 2, offset_minute))
      return err(std::string(kDateInvalidChars));
    pos += 6;
  } else {
    return err(std::string(kDateInvalidChars));
  }
  if (pos != text.size()) return err(std::string(kDateInvalidChars));
  // The month is tested before days_in_month uses it, and the short-circuit keeps a month of 0 or
  // 13 out of its table. Second 60 is accepted for leap seconds, at any minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60 || offset_hour > 23 || offset_minute > 59)
    return err(std::string(kDateOutOfRange));
  return ok_status();
}

std::string url_scheme(std::string_view text) {
  // RFC 3986: a letter, then letters, digits, "+", "-" and ".", then ":".
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      return ascii_lower(text.substr(0, i));
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

Status check_absolute_url(std::string_view text) {
  if (url_scheme(text).empty()) return err(std::string(kRelativeUrl));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return err(invalid_url("out of memory"));
  // curl needs a null-terminated string, which a string_view does not promise.
  const std::string copy(text);
  // The flag lets curl accept schemes it has no support for, so passing this check does not mean
  // that the URL can be fetched.
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return err(invalid_url(curl_url_strerror(code)));
  return ok_status();
}

Result<AppUpdateManifest> parse_app_update_manifest(std::string_view body) {
  KM_ASSIGN(json document, parse_json_document(body));
  if (!document.is_object()) return err(std::string(kManifestNotObject));
  // The version may stand under either key, but not both. Later errors say "version" whichever key
  // was used.
  if (document.contains("version") && document.contains("name")) return err(duplicate_field("version"));
  const std::string_view version_key = document.contains("name") ? "name" : "version";

  AppUpdateManifest manifest;
  auto version_text = optional_string(document, version_key);
  if (!version_text.ok()) return err(not_a_string("version"));
  const std::optional<std::string>& given_version = *version_text;
  if (!given_version) return err(missing_field("version"));
  // This view points into `version_text`, which must outlive it. Every leading "v" is dropped, so
  // "vv1.2.3" is parsed as "1.2.3".
  std::string_view version = *given_version;
  while (version.starts_with('v')) version.remove_prefix(1);
  KM_ASSIGN(manifest.version, parse_semver(version));

  KM_ASSIGN(manifest.notes, optional_string(document, "notes"));
  KM_ASSIGN(manifest.pub_date, optional_string(document, "pub_date"));
  if (manifest.pub_date) {
    if (Status date = check_rfc3339(*manifest.pub_date); !date.ok())
      return err(invalid_value("pub_date", date.error()));
  }
  // Null counts as absent, but an empty object still sets `platforms`, and the chooser then never
  // falls back to the top-level URL.
  if (auto platforms = document.find("platforms"); platforms != document.end() && !platforms->is_null()) {
    KM_ASSIGN(manifest.platforms, read_platforms(*platforms));
  }
  KM_ASSIGN(manifest.url, optional_string(document, "url"));
  if (manifest.url) {
    if (Status parsed = check_absolute_url(*manifest.url); !parsed.ok())
      return err(invalid_value("url", parsed.error()));
  }
  KM_ASSIGN(manifest.signature, optional_string(document, "signature"));
  return manifest;
}

Result<AppUpdatePlatform> choose_app_update_download(const AppUpdateManifest& manifest,
                                                     std::span<const std::string_view> platform_keys) {
  if (manifest.platforms) {
    // The order of `platform_keys` is the order of preference: the first key with an entry wins.
    for (std::string_view key : platform_keys) {
      auto found = manifest.platforms->find(std::string(key));
      if (found != manifest.platforms->end()) return found->second;
    }
    std::string keys = "[";
    for (size_t i = 0; i < platform_keys.size(); ++i) {
      if (i > 0) keys += ", ";
      // Dumping each key as JSON adds the quotes and escapes, so the error shows a list such as
      // ["a", "b"].
      keys += json(std::string(platform_keys[i])).dump();
    }
    keys += "]";
    return err(no_fallback_platform(keys));
  }
  // Only a manifest without `platforms` gets here, and it needs both top-level fields.
  if (!manifest.url) return err(std::string(kUrlNotSet));
  if (!manifest.signature) return err(std::string(kSignatureNotSet));
  return AppUpdatePlatform{*manifest.url, *manifest.signature};
}

}  // namespace km
