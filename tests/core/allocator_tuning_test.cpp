// The large blocks of core/allocator_tuning.h: whole huge pages, and the larger of the blocks given back
// kept and handed out again to the next request it can serve. The kept block is the process's, so
// an earlier test may have left one: every request here is larger than any other test makes.
#include "core/allocator_tuning.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace km {
namespace {

TEST(LargeBlocks, AreWholeHugePagesAndTheLargerGivenBackIsHandedOutAgain) {
  constexpr size_t kLarger = (size_t{64} << 20) + 1;  // more than any test asks for
  size_t big = kLarger;
  void* const big_block = map_large_block(big);
  ASSERT_NE(big_block, nullptr);
  EXPECT_EQ(big, 33 * kHugePageBytes);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big_block) % kHugePageBytes, 0u);

  size_t small = 1;
  void* const small_block = map_large_block(small);
  ASSERT_NE(small_block, nullptr);
  EXPECT_GE(small, kHugePageBytes);
  EXPECT_EQ(small % kHugePageBytes, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small_block) % kHugePageBytes, 0u);
  std::memset(small_block, 'x', kHugePageBytes);  // every byte of it can be written
  std::memset(static_cast<char*>(big_block) + big - kHugePageBytes, 'y', kHugePageBytes);

  // Given back in either order, the larger is the one kept, with its own size.
  unmap_large_block(big_block, big);
  unmap_large_block(small_block, small);
  size_t fits = 3 * kHugePageBytes;
  void* const again = map_large_block(fits);
  EXPECT_EQ(again, big_block);
  EXPECT_EQ(fits, 33 * kHugePageBytes);

  // A request larger than the kept block gets one of its own.
  size_t larger = big + 1;
  void* const other = map_large_block(larger);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, big_block);
  EXPECT_EQ(larger, 34 * kHugePageBytes);
  unmap_large_block(other, larger);
  unmap_large_block(again, fits);
}

}  // namespace
}  // namespace km
