#include <gtest/gtest.h>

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

// Big buffers, whatever allocates them (a vector, a string), are advised to use huge pages.
TEST(Memory, BigAllocationsAskForHugePages)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own allocation functions are in use";
#endif
    std::vector<char> big(common::HUGE_PAGES_FROM + 12345);
    EXPECT_NE(flags_of_mapping(big.data() + big.size() / 2).find(" hg"), std::string::npos);
    std::string also(3 * common::HUGE_PAGES_FROM, 'x');
    EXPECT_NE(flags_of_mapping(also.data()).find(" hg"), std::string::npos);
}
