#include "daemon/util/base64.hpp"

#include <gtest/gtest.h>

using namespace quillfen;

TEST(Base64, StandardAndUrlSafe) {
    EXPECT_EQ(base64::encodeStd("hello"), "aGVsbG8=");
    EXPECT_EQ(*base64::decodeStd("aGVsbG8="), "hello");
    EXPECT_EQ(*base64::decodeStd("abcd"), "i\xb7\x1d");
    EXPECT_FALSE(base64::decodeStd("aGVsbG8"));  // padding required
    std::string before;
    EXPECT_FALSE(base64::decodeStd("aGVsbG8h!!!!", &before));
    EXPECT_EQ(before, "hello!");
    EXPECT_EQ(base64::encodeUrlRaw("\xfb\xff"), "-_8");
    EXPECT_EQ(*base64::decodeUrlRaw("-_8"), "\xfb\xff");
    EXPECT_FALSE(base64::decodeUrlRaw("-_8="));
}
