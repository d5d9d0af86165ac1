/*
 * Sets glibc's limits for large blocks and asks Linux for huge pages under big buffers; elsewhere
 * both functions do nothing.
 */
#include "core/memory.h"

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace km {

void keep_large_blocks_for_reuse() {
#if defined(__GLIBC__)
  // Either setting also stops the allocator from moving both limits on its own.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
#endif
}

void advise_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < kLargeBlockBytes) return;
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  // Rounds inward to whole 2 MiB pages inside the block: 3 to 9 MiB becomes 4 to 8.
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  // Without one whole page inside, the unsigned difference could wrap.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace km
