#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

// The VmFlags line of the mapping of this process that holds address p.
std::string flags_of_mapping(const void* p)
{
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') inside = lo <= at && at < hi;
        else if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "";
}

}  // namespace

// The big arrays (RawVector, Bytes) start on a huge page boundary and are advised to use huge
// pages up to their last byte.
TEST(Memory, BigArraysAskForHugePages)
{
    common::Bytes big(common::HUGE_PAGES_FROM + 12345);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % common::HUGE_PAGES_FROM, 0u);
    EXPECT_NE(flags_of_mapping(big.data() + big.size() / 2).find(" hg"), std::string::npos);
    EXPECT_NE(flags_of_mapping(&big.back()).find(" hg"), std::string::npos);
    common::RawVector<double> numbers(common::HUGE_PAGES_FROM / sizeof(double) + 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(numbers.data()) % common::HUGE_PAGES_FROM, 0u);
    EXPECT_NE(flags_of_mapping(&numbers.back()).find(" hg"), std::string::npos);
    numbers.resize(10);
    numbers.shrink_to_fit();  // back to the heap: the block size decides how it is freed
    EXPECT_EQ(numbers.size(), 10u);
    // Rounding up to whole huge pages must not wrap around to a small size.
    volatile std::size_t impossible = SIZE_MAX - 1000;
    EXPECT_THROW(common::free_big(common::allocate_big(impossible)), std::bad_alloc);
}

// Prefaulting makes the whole pages inside the range resident, and only those.
TEST(Memory, PrefaultReadiesTheWholePagesInside)
{
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    char* base = static_cast<char*>(mmap(nullptr, 8 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    common::prefault(base + 100, 6 * page);  // whole pages 1 to 5
    unsigned char resident[8] = {};
    ASSERT_EQ(mincore(base, 8 * page, resident), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(resident[i] & 1, i >= 1 && i <= 5 ? 1 : 0) << "page " << i;
    munmap(base, 8 * page);
}
