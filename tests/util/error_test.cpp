/*
 * Checks that wrapping puts the context before the cause's text and leaves the cause readable
 * through inner().
 */
#include "daemon/util/error.hpp"

#include <gtest/gtest.h>

using namespace quillfen;

TEST(ErrorValue, WrapKeepsInner) {
    Error inner("connection refused");
    Error outer = Error::wrap("websocket dial", inner);
    EXPECT_EQ(outer.text(), "websocket dial: connection refused");
    ASSERT_NE(outer.inner(), nullptr);
    EXPECT_EQ(outer.inner()->text(), "connection refused");
}
