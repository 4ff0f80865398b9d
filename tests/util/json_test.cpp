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

// Plain text is copied in runs; a byte that needs escaping is found wherever
// it sits in a run, also next to the run's end, and the bytes around it stay.
TEST(JsonWrite, EscapesEachSpecialByteAtEveryPlaceInALongRun) {
    struct Case {
        std::string byte, escaped;
    };
    const Case cases[] = {
        {"\"", "\\\""},     {"\\", "\\\\"},         {"<", "\\u003c"},       {">", "\\u003e"},
        {"&", "\\u0026"},     {"\n", "\\n"},            {std::string(1, '\0'), "\\u0000"},
        {"\x1f", "\\u001f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"},    {"=", "="},
        {"?", "?"},           {"\x7f", "\x7f"},         {" ", " "},
    };
    for (const auto& c : cases) {
        for (size_t before = 0; before <= 17; ++before) {
            for (size_t after : {0, 1, 7, 8, 9, 15, 16, 17}) {
                std::string text = std::string(before, 'a') + c.byte + std::string(after, 'b');
                std::string want = "\"" + std::string(before, 'a') + c.escaped + std::string(after, 'b') + "\"";
                EXPECT_EQ(json::quote(text), want) << "byte " << c.escaped << " after " << before << " before " << after;
            }
        }
    }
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

TEST(JsonObjectWriter, WritesWhatWriteWritesForTheSameMembers) {
    std::string out = "prefix ";
    json::ObjectWriter w(out);
    w.text("kind", "a<b>&\xE2\x80\xA8\xFF")
        .number("n", -42)
        .number("zero", 0)
        .boolean("yes", true)
        .boolean("no", false)
        .table("headers", std::map<std::string, std::string>{{"B", "2"}, {"A", "\"1\""}})
        .table("none", std::map<std::string, std::string>{});
    w.close();

    json::object o;
    o["kind"] = "a<b>&\xE2\x80\xA8\xFF";
    o["n"] = -42;
    o["zero"] = 0;
    o["yes"] = true;
    o["no"] = false;
    o["headers"] = json::stringMap({{"B", "2"}, {"A", "\"1\""}});
    o["none"] = json::object();
    EXPECT_EQ(out, "prefix " + json::write(o));

    std::string empty;
    json::ObjectWriter(empty).close();
    EXPECT_EQ(empty, "{}");
}
