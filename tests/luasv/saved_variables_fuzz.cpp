// libFuzzer entry point for the SavedVariables reader. Any bytes must end in a value or in one of
// the reader's error texts: no crash, no read past the text, no stack growth beyond the nesting
// limit, and every string it answers is valid UTF-8 (dump() throws, and so aborts, otherwise).
// Freeing the answer leaves it empty. The kept file (read_saved_variables_file) read from the same
// bytes gives the same values through its accessors, or the same error text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "luasv/saved_variables.h"
#include "saved_value_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = km::read_saved_variables(text);
  const std::string kept = km::luasv_walk::file_outcome(text);
  if (result.ok()) {
    if (!result->is_object()) __builtin_trap();
    if (result->dump() != kept) __builtin_trap();
    km::free_saved_variables(*result);
    if (!result->empty()) __builtin_trap();
  } else {
    const std::string& error = result.error();
    if (error != "unterminated long string" && error.rfind("SavedVariables line ", 0) != 0) __builtin_trap();
    if (error != kept) __builtin_trap();
  }
  return 0;
}
