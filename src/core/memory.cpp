#include "core/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace km {

void keep_large_blocks_for_reuse() {
#if defined(__GLIBC__)
  // Either setting also stops the allocator from moving both limits on its own.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
#endif
}

}  // namespace km
