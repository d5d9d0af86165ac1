// Any text through the quick scan and through RapidJSON's reader alone: the tapes, value ends and
// errors must agree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const km::jr::TextSource quick(text), library(text, km::jr::TextSource::Reader::LibraryOnly);
  const std::string a = quick.tape_listing(), b = library.tape_listing();
  if (a != b) {
    std::fprintf(stderr, "quick scan:\n%s\nlibrary:\n%s\n", a.c_str(), b.c_str());
    std::abort();
  }
  return 0;
}
