#include <gtest/gtest.h>

#include "common/common.h"

TEST(LowerText, UnicodeLettersLoweredOtherBytesKept)
{
    EXPECT_EQ(common::lower_text("ÉLITE Über ΣΟΦΊΑ"), "élite über σοφία");
    EXPECT_EQ(common::lower_text("Custom_Model 40MM"), "custom_model 40mm");
    EXPECT_EQ(common::lower_text(std::string("A\xC3" "B\xFF", 4)), std::string("a\xC3" "b\xFF", 4));
}
