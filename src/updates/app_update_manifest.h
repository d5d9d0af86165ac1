// The update manifest (latest.json, beta.json) the download server serves for the application's
// own updates, its reader, and the choice of the download for this build.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "updates/app_update_version.h"

namespace km {

struct AppUpdatePlatform {
  std::string url;
  std::string signature;
};

struct AppUpdateManifest {
  SemVer version;  // leading "v"s of the manifest's text removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // an RFC 3339 date-time
  std::optional<std::map<std::string, AppUpdatePlatform>> platforms;
  std::optional<std::string> url;        // used only without `platforms`
  std::optional<std::string> signature;  // used only without `platforms`
};

// Reads a manifest body. The body is read as one JSON value first, so a key written twice counts
// once with its last value; `name` is read as `version`, and both together are refused.
Result<AppUpdateManifest> parse_app_update_manifest(std::string_view body);

// The download for this build: the first of `platform_keys` present in `platforms`, or without
// `platforms` the top-level `url` and `signature`.
Result<AppUpdatePlatform> choose_app_update_download(const AppUpdateManifest& manifest,
                                                     std::span<const std::string_view> platform_keys);

// Nothing when `text` is an absolute URL, else the parser's message.
Status check_absolute_url(std::string_view text);
// The scheme of an absolute URL in lower case ("" when there is none).
std::string url_scheme(std::string_view text);

// Nothing when `text` is an RFC 3339 date-time, else why not.
Status check_rfc3339(std::string_view text);

}  // namespace km
