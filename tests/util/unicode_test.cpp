#include "daemon/util/unicode.hpp"

#include <gtest/gtest.h>

using namespace quillfen;

TEST(Unicode, FoldAndLower) {
    EXPECT_TRUE(unicode::equalFold("POST", "post"));
    EXPECT_TRUE(unicode::equalFold("\xc3\x84rger", "\xc3\xa4RGER"));  // Ä / ä
    EXPECT_TRUE(unicode::equalFold("k", "\xe2\x84\xaa"));            // Kelvin sign
    EXPECT_FALSE(unicode::equalFold("post", "posts"));
    EXPECT_EQ(unicode::toLower("\xc3\x84-ABC"), "\xc3\xa4-abc");
}
