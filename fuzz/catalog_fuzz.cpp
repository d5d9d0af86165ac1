// The catalog document as the download server sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/catalog_documents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)km::parse_catalog(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
