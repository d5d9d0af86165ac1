/*
 * Serves the page's files out of the program itself: load_page_file turns a request path into a
 * key, unpacks the brotli stream stored under it anew for each request, and takes the content type
 * from the key's ending.
 */
#include "shell/page_files.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "shell/shell_texts.h"

namespace km {

std::string_view page_content_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // The dot is part of the match and case counts: /a.png is image/png, while /a.PNG falls
    // through to the general type.
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

Result<std::string> brotli_decode(std::string_view stream, size_t expected_size) {
  std::string out(expected_size, '\0');
  size_t decoded_size = expected_size;
  // One extra byte of room would reveal a stream longer than announced; the exact-size buffer
  // makes the decoder fail instead, which is the same verdict.
  BrotliDecoderResult result = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()),
                                                       &decoded_size, reinterpret_cast<uint8_t*>(out.data()));
  // A stream shorter than announced decodes successfully, so only the size comparison catches it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != expected_size) {
    return err("brotli stream does not decode to " + std::to_string(expected_size) + " bytes");
  }
  return out;
}

Result<PageFile> load_page_file(std::string_view request_path) {
  // "index.html" and "/index.html" find the same file; an empty path becomes "/". The key must
  // then match in full.
  std::string key = request_path.starts_with('/') ? std::string(request_path) : "/" + std::string(request_path);
  for (size_t i = 0; i < kEmbeddedPageFileCount; ++i) {
    const EmbeddedPageFile& file = kEmbeddedPageFiles[i];
    if (key != file.key) continue;
    auto bytes = brotli_decode(std::string_view(reinterpret_cast<const char*>(file.stream), file.stream_size),
                               file.original_size);
    // The page is told which file is damaged; the decoder's own text is dropped.
    if (!bytes.ok()) return err(shell_texts::page_file_corrupt(key));
    return PageFile{key, std::string(page_content_type(key)), std::move(bytes).value()};
  }
  return err(shell_texts::page_file_not_found(request_path));
}

}  // namespace km
