// How the C library's allocator keeps memory for this program.
#pragma once

#include <cstddef>

namespace km {

// Blocks under this size come from the allocator's heaps instead of fresh pages of their own.
inline constexpr size_t kLargeBlockBytes = size_t{8} << 20;
// Free memory that may stay at the top of each heap for the next use before it goes back to the system.
inline constexpr size_t kKeptFreeBytes = size_t{32} << 20;

// The program builds texts and record lists of several megabytes again and again: a catalog load
// writes its rows, its cache and its reply every time. By default the allocator hands blocks that
// large back to the system as soon as they are freed and maps fresh pages the next time, and every
// fresh page costs a fault and is zeroed again. This keeps such blocks, within the limits above, for
// reuse. Called once at start, before any thread is started; does nothing where the allocator has
// no such settings.
void keep_large_blocks_for_reuse();

// Asks the system to back a block of at least kLargeBlockBytes (one of fresh pages of its own) with
// huge pages where it can, on the part of it that covers whole huge pages: the first touch of that
// memory then costs one page fault per 2 MiB instead of one per 4 KiB, which for a block of tens
// of megabytes read or written once is most of its cost. A hint only: smaller blocks, and systems
// without such pages, are left as they are.
void advise_huge_pages(void* data, size_t bytes);

// Blocks of at least this size can live on huge pages.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// A block written once and read once, like a parse's tape or a long reply's text, is the biggest
// block of fresh memory of its work, and on its first touch every fresh page costs a fault, which
// on some machines costs more than the work that fills it. Such a block gets an anonymous mapping
// of its own, aligned to and asking for huge pages (one fault for 2 MiB), and the one given back
// last (the larger when one is already kept) is kept for the next such block, which then costs no
// fault at all. Where the system has no huge pages the mapping has ordinary pages, which cost what
// the heap's would.
//
// A block of at least `bytes`, which become its size (rounded up to whole huge pages); null when
// the system gives no mapping.
void* map_large_block(size_t& bytes);
// Gives the block back (it may be kept for the next one).
void unmap_large_block(void* block, size_t bytes);

}  // namespace km
