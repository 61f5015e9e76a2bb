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
