// Advice to the kernel to back a large block with huge pages, for the grid
// and the grids of the benchmarks: a walk's reads jump across the grid, and
// with small pages most of them would also miss the address translation
// cache. Only advice: without huge pages a run is slower, not wrong.
#pragma once

#include <cstdint>

#include <sys/mman.h>

// Only whole huge pages inside the block are advised, before any of them is
// touched.
inline void advise_huge_pages(void *start, uint64_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t huge_page = uintptr_t{2} << 20;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(huge_page - 1);
    if (end > first)
        // NOLINTNEXTLINE(performance-no-int-to-ptr): an address rounded to a page boundary
        (void)madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}
