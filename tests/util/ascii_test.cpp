#include "daemon/util/ascii.hpp"

#include <gtest/gtest.h>

using namespace quillfen;

TEST(Ascii, LettersOnlyAndOnlyAscii) {
    EXPECT_EQ(ascii::toLower("HTTPS://Example.COM:80/A-Z@[]`{"), "https://example.com:80/a-z@[]`{");
    // Bytes beyond ASCII stay as they are: "Ä" is not lowered here.
    EXPECT_EQ(ascii::toLower("\xc3\x84X"), "\xc3\x84x");
    EXPECT_EQ(ascii::toUpper('a'), 'A');
    EXPECT_EQ(ascii::toUpper('{'), '{');
    EXPECT_TRUE(ascii::iequals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(ascii::iequals("Content-Length", "Content-Lengths"));
    EXPECT_FALSE(ascii::iequals("@", "`"));  // differ by the case bit, but are not letters
}
