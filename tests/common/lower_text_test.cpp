#include <gtest/gtest.h>

#include "common/common.h"

TEST(LowerText, UnicodeLettersLoweredOtherBytesKept)
{
    EXPECT_EQ(common::lower_text("ÉLITE Über ΣΟΦΊΑ"), "élite über σοφία");
    EXPECT_EQ(common::lower_text("Custom_Model 40MM"), "custom_model 40mm");
    // The one letter whose lower case is two characters: the dot stays, as U+0307.
    EXPECT_EQ(common::lower_text("İZMİR İ"), "i\u0307zmi\u0307r i\u0307");
    EXPECT_EQ(common::lower_text(std::string("A\xC3" "B\xFF", 4)), std::string("a\xC3" "b\xFF", 4));
}

TEST(Printable, ControlCharactersWrittenOutNothingCut)
{
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"a\0b"s, "a\\x00b"},
        {"tab\there\r\n"s, "tab\\x09here\\x0d\\x0a"},
        {"del\x7f C1\xc2\x85 é ✓"s, "del\\x7f C1\\x85 é ✓"},
        {"lone \xff\xc2 bytes"s, "lone \xff\xc2 bytes"},  // not UTF-8: kept as they are
        {"overlong \xc0\x80"s, "overlong \\x00"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(common::printable(text), shown) << text;
}
