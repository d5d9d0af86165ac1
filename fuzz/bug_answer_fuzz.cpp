// The bug service's answer: any body reads as an answer (possibly the empty one), and every answer
// has an outcome text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reports/bug_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const km::ApiResponse answer = km::read_api_response(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)km::bug_outcome_text(answer);
  return 0;
}
