/*
 * Checks fixed hex strings; the explicit length 4 keeps the leading NUL byte in the input.
 */
#include "daemon/util/hex.hpp"

#include <gtest/gtest.h>

using namespace quillfen;

TEST(Hex, TwoDigitsPerByte) {
    EXPECT_EQ(hex::lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(hex::lower(""), "");
    std::string out = "%";
    hex::appendUpper(out, 0xc3);
    hex::appendLower(out, 0x0a);
    EXPECT_EQ(out, "%C30a");
}
