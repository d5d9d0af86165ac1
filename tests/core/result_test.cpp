#include "core/result.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace km {
namespace {

// Asking an ok answer for its error is a programming fault: it throws, whether the answer is a
// Status or a Result holding a value, and never reads an error that is not there.
TEST(Results, AnOkAnswerThrowsWhenAskedForAnError) {
  const Status status = ok_status();
  const Result<std::string> result = std::string("value");
  EXPECT_THROW((void)status.error(), std::exception);
  EXPECT_THROW((void)Status(ok_status()).take_error(), std::exception);
  EXPECT_THROW((void)result.error(), std::exception);
  EXPECT_THROW((void)Result<std::string>(std::string("value")).take_error(), std::exception);
}

}  // namespace
}  // namespace km
