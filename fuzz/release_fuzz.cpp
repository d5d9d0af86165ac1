// A release document: read straight from text (the separate beta), and as a tree first (the
// document at a mod's `latest`), then the channel choice over what was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/catalog_documents.h"
#include "core/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)km::parse_latest(text);
  auto tree = km::parse_json_document(text);
  if (!tree.ok()) return 0;
  auto pair = km::read_release_json(*tree);
  if (!pair.ok()) return 0;
  (void)km::choose_release(pair->stable, pair->beta, false);
  (void)km::choose_release(pair->stable, pair->beta, true);
  return 0;
}
