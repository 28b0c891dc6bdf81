// What the process keeps of the memory it freed.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Memory {
// Gives the free pages of the allocator's heaps back to the system. The allocator keeps what a
// large structure of many small blocks (a listing) freed for the process otherwise, so the
// resident size stays at its peak; called after one is let go, not on every free.
inline void Release() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Blocks of 256 KiB and more (a listing's text, its messages, file slices) get mappings of
// their own, which go back to the system when freed. The allocator otherwise raises that bound
// to the largest block freed so far (up to 32 MiB), after which such blocks come from its heaps
// and what they leave there stays with the process: a 20 MB listing sent once kept some 50 MiB
// resident. Called once, at the start of the process.
inline void MapLargeBlocks() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}
}  // namespace Memory
