#include "daemon/util/json.hpp"

#include <gtest/gtest.h>

using namespace quillfen;

TEST(JsonWrite, EscapesHtmlAndSeparatorsAndInvalidUtf8) {
    json::object o;
    o["a"] = "<b>&\u2028\u2029\x01\n\"\\";
    o["bad"] = std::string("x\xff" "y");
    EXPECT_EQ(json::write(o),
              R"({"a":"\u003cb\u003e\u0026\u2028\u2029\u0001\n\"\\","bad":"x\ufffdy"})"
              "");
}

TEST(JsonWrite, IndentedHasTwoSpacesAndNoFinalNewline) {
    json::object o;
    o["k"] = "v";
    o["n"] = 3;
    o["e"] = json::object();
    o["l"] = json::array{1, 2};
    EXPECT_EQ(json::write(o, json::Style::Indented),
              "{\n  \"k\": \"v\",\n  \"n\": 3,\n  \"e\": {},\n  \"l\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonRead, KeysMatchWithoutCaseAndTypesAreStrict) {
    auto o = json::parseObject(R"({"TYPE":"x","ts":"12","n":1.5,"m":7})");
    ASSERT_TRUE(o);
    std::string type;
    ASSERT_TRUE(json::readString(*o, "type", type));
    EXPECT_EQ(type, "x");
    int64_t ts = 0;
    EXPECT_FALSE(json::readInt64(*o, "ts", ts));
    EXPECT_FALSE(json::readInt64(*o, "n", ts));
    ASSERT_TRUE(json::readInt64(*o, "m", ts));
    EXPECT_EQ(ts, 7);
    EXPECT_FALSE(json::parseObject("[1]"));
    EXPECT_FALSE(json::parseObject("{\"a\":"));
    EXPECT_EQ(json::parse("").error().text(), "unexpected end of JSON input");
}
