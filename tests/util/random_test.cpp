#include "daemon/util/random.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace quillfen;

TEST(RandomBytes, AsManyAsAskedAndNeverTheSame) {
    EXPECT_EQ(randomBytes(0).value(), "");
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        auto bytes = randomBytes(32);
        ASSERT_TRUE(bytes) << bytes.error().text();
        EXPECT_EQ(bytes->size(), 32u);
        seen.insert(*bytes);
    }
    EXPECT_EQ(seen.size(), 16u);
}
