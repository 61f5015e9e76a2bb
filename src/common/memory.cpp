// Fewer page faults for big buffers. A big model's geometry, its GLB and deflated entries are
// buffers of megabytes written once from start to end; on 4 KiB pages each of them costs
// thousands of page faults, and a page fault is dear on a virtual machine (several
// microseconds). The arrays made for them (RawVector, Bytes) take blocks of HUGE_PAGES_FROM
// bytes or more from allocate_big: placed and advised to use huge pages before anything is
// written to them. Everything else is left to the standard allocation functions. Buffers that
// grow piece by piece are made ready ahead of their writes (prefault).
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "common/common.h"

namespace common {

void MemoryTrim::after(int done)
{
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (done == done_ || now - at_ < std::chrono::milliseconds(500)) return;
        done_ = done;
        at_ = now;
    }
    malloc_trim(0);
}

void advise_huge_pages(void* p, std::size_t n)
{
#ifdef MADV_HUGEPAGE
    // The whole pages the buffer touches: a mapping advised whole stays one mapping, which
    // growing it in place (mremap) needs. Huge pages go where 2 MiB-aligned spans fit.
    constexpr std::uintptr_t page = 4096;
    if (n < HUGE_PAGES_FROM) return;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

void prefault(void* p, std::size_t n)
{
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

void* allocate_big(std::size_t n)
{
    // Starts on a huge page boundary and ends on one, so that every page of it can be huge.
    constexpr std::size_t H = HUGE_PAGES_FROM;
    if (n > SIZE_MAX - H) throw std::bad_alloc();  // rounding up would wrap around
    const std::size_t whole = (n + H - 1) & ~(H - 1);
    void* p = std::aligned_alloc(H, whole);
    if (!p) throw std::bad_alloc();
    advise_huge_pages(p, whole);
    return p;
}

void free_big(void* p) noexcept { std::free(p); }

}  // namespace common
