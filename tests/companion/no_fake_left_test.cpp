// Every process the companion tests start inherits this tag, so the suite's last step can tell
// whether one of them was left running.
#include <stdlib.h>

namespace {
const bool kTagged = [] {
  ::setenv("KM_FAKE_COMPANION_TAG", KM_FAKE_COMPANION_TAG, 1);
  return true;
}();
}  // namespace
