/*
 * Cuts the cost of page faults on large blocks in two ways. With glibc, the heap's limits are set
 * so that freed memory stays for reuse. On Linux, very large blocks can instead get aligned
 * mappings of their own, with a single spare slot guarded by one mutex: giving a block back may
 * fill the slot, and a later request that fits empties it.
 */
#include "core/allocator_tuning.h"

#include <cstdint>
#include <mutex>
#include <utility>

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
  // Rounds inwards, so that only whole huge pages inside the block are advised: 8 MiB starting 1
  // MiB past a boundary leaves 6 MiB.
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

#if defined(__linux__)
namespace {

std::mutex spare_block_mutex;
void* spare_block = nullptr;
size_t spare_block_bytes = 0;

}  // namespace

void* map_large_block(size_t& bytes) {
  bytes = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  {
    std::lock_guard lock(spare_block_mutex);
    if (spare_block && spare_block_bytes >= bytes) {
      void* const kept = std::exchange(spare_block, nullptr);
      // The caller gets the kept block's full size, perhaps more than it asked for. The old
      // contents are still in it; only a fresh mapping reads as zeros.
      bytes = std::exchange(spare_block_bytes, 0);
      return kept;
    }
  }
  // Room to align the start to a huge page; the slack on both sides is given back.
  const size_t length = bytes + kHugePageBytes;
  void* const mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const size_t tail = start + length - (aligned + bytes); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
#if defined(MADV_HUGEPAGE)
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);  // a hint; refused is fine
#endif
  return reinterpret_cast<void*>(aligned);
}

void unmap_large_block(void* block, size_t bytes) {
  {
    std::lock_guard lock(spare_block_mutex);
    // After the swap, block holds the former spare or null, so the smaller one is unmapped below,
    // outside the lock. With 4 MiB kept and 6 MiB given back, the 6 MiB stay.
    if (bytes > spare_block_bytes) {
      std::swap(block, spare_block);
      std::swap(bytes, spare_block_bytes);
    }
  }
  if (block) ::munmap(block, bytes);
}
#else
void* map_large_block(size_t&) { return nullptr; }
void unmap_large_block(void*, size_t) {}
#endif

}  // namespace km
