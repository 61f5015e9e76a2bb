// Fewer page faults for big buffers. A big model's geometry, its GLB, decoded images and
// deflated entries are buffers of megabytes written once from start to end; on 4 KiB pages each
// of them costs thousands of page faults, and a page fault is dear on a virtual machine (several
// microseconds). Every C++ allocation of HUGE_PAGES_FROM bytes or more is placed and advised to
// use huge pages before anything is written to it; smaller ones go to malloc untouched. Buffers
// that grow piece by piece are made ready ahead of their writes (prefault).
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "common/common.h"

namespace common {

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

}  // namespace common

// The sanitizers bring their own allocation functions; they are left to them.
#if defined(__SANITIZE_ADDRESS__)
#define TESSELBOX_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSELBOX_OWN_ALLOCATOR 0
#endif
#endif
#ifndef TESSELBOX_OWN_ALLOCATOR
#define TESSELBOX_OWN_ALLOCATOR 1
#endif

#if TESSELBOX_OWN_ALLOCATOR
// The other forms (arrays, nothrow) come back to these.
void* operator new(std::size_t n)
{
    for (;;) {
        // A big buffer starts on a huge page boundary and ends on one, so that every page of
        // it can be huge.
        constexpr std::size_t H = common::HUGE_PAGES_FROM;
        const bool big = n >= H && n <= SIZE_MAX - H;  // beyond, malloc refuses it
        const std::size_t whole = big ? (n + H - 1) & ~(H - 1) : n;
        if (void* p = big ? std::aligned_alloc(H, whole) : std::malloc(n ? n : 1)) {
            common::advise_huge_pages(p, whole);
            return p;
        }
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
