// The page's files, embedded in the executable at build time (one brotli stream each) and served
// from the application's own URI scheme.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace km {

// One entry of the generated table: the page-relative key with a leading "/" ("/index.html"), the
// stored brotli stream and the size of the file it decodes to.
struct EmbeddedPageFile {
  const char* key;
  const unsigned char* stream;
  size_t stream_size;
  size_t original_size;
};

// The generated table (build-time tool in shell/tools/).
extern const EmbeddedPageFile kEmbeddedPageFiles[];
extern const size_t kEmbeddedPageFileCount;

// The window icon: the PNG files the install step puts in the icon theme, of 32, 128 and 256 pixels.
extern const unsigned char kWindowIcon32Png[];
extern const size_t kWindowIcon32Png_size;
extern const unsigned char kWindowIcon128Png[];
extern const size_t kWindowIcon128Png_size;
extern const unsigned char kWindowIcon256Png[];
extern const size_t kWindowIcon256Png_size;

// The app's page scheme and the address of the main page on it.
inline constexpr std::string_view kPageScheme = "km";
inline constexpr std::string_view kPageOrigin = "km://app";
inline constexpr std::string_view kMainPageUri = "km://app/index.html";
// The page loaded again after its web process ended: the query tells the page to say so.
inline constexpr std::string_view kMainPageAfterRestartUri = "km://app/index.html?restarted";

// The content security policy served with every page file: scripts and styles only from the app,
// images from the app and from https addresses (the catalog's mod icons), nothing else.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https:; font-src 'self'; "
    "connect-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; worker-src 'none'; "
    "base-uri 'none'; form-action 'none'";

struct PageFile {
  std::string key;           // "/index.html"
  std::string content_type;  // "text/html; charset=utf-8"
  std::string bytes;         // the file as the build found it
};

// The content type chosen by the key's extension (HTML, style sheet, script, PNG, ...).
std::string_view page_content_type(std::string_view key);

// The file for a request path ("/index.html" or "index.html"), decompressed. Paths are looked up
// as keys only: nothing is ever read from disk, so no path can reach outside the table.
Result<PageFile> load_page_file(std::string_view request_path);

// Decodes one whole brotli stream that must yield exactly `expected_size` bytes.
Result<std::string> brotli_decode(std::string_view stream, size_t expected_size);

}  // namespace km
