#include "daemon/util/json.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "daemon/util/base64.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/http_names.hpp"
#include "daemon/util/unicode.hpp"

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

TEST(Base64, RoundTripsEveryLengthAndKeepsItsRules) {
    // Every byte value, at every length around the group boundaries.
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += char((i * 97 + 13) & 0xFF);
    for (size_t n = 0; n <= bytes.size(); n += (n < 16 ? 1 : 37)) {
        std::string in = bytes.substr(0, n);
        std::string std = base64::encodeStd(in), url = base64::encodeUrlRaw(in);
        EXPECT_EQ(std.size(), (n + 2) / 3 * 4) << n;
        EXPECT_EQ(url.size(), (n * 4 + 2) / 3) << n;
        EXPECT_EQ(base64::decodeStd(std).value_or("?"), in) << n;
        EXPECT_EQ(base64::decodeUrlRaw(url).value_or("?"), in) << n;
    }
    struct Case {
        std::string text;
        std::optional<std::string> decoded;  // none: refused
        std::string error;
        std::string before;
    };
    const Case cases[] = {
        {"", std::string(), "", ""},
        {"aGVs\r\nbG8=", std::string("hello"), "", ""},      // line breaks are skipped
        {"aG\nVsbG8=\r\n", std::string("hello"), "", ""},   // also inside a group and after the padding
        {"aGVsbG8=aGVs", std::nullopt, "illegal base64 data at input byte 8", "hel"},
        {"aGVsbG=8", std::nullopt, "illegal base64 data at input byte 7", "hel"},
        {"aGVs*G8=", std::nullopt, "illegal base64 data at input byte 4", "hel"},
        {"aGVsbG8hIQ", std::nullopt, "illegal base64 data at input byte 10", "hello!"},
        {"aGVsbG8hIQ=", std::nullopt, "illegal base64 data at input byte 11", "hello!"},
        {"aGVsbG8hIQ==", std::string("hello!!"), "", ""},
        {"aGVsbG8hIR==", std::string("hello!!"), "", ""},  // unused low bits are ignored
        {"QQ==\n", std::string("A"), "", ""},
    };
    for (const auto& c : cases) {
        std::string before = "untouched";
        auto got = base64::decodeStd(c.text, &before);
        if (c.decoded) {
            EXPECT_EQ(got.value_or("?"), *c.decoded) << c.text;
            EXPECT_EQ(before, "untouched") << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().text(), c.error) << c.text;
            EXPECT_EQ(before, c.before) << c.text;
        }
    }
}

TEST(HttpNames, CanonicalKeys) {
    EXPECT_EQ(http::canonicalHeaderKey("x-daemon-os"), "X-Daemon-Os");
    EXPECT_EQ(http::canonicalHeaderKey("CONTENT-type"), "Content-Type");
    EXPECT_EQ(http::canonicalHeaderKey("bad name"), "bad name");
}

TEST(HttpNames, EscapedURLs) {
    // Bytes a URL may not carry as they are are encoded; what it may carry,
    // escapes included, stays.
    EXPECT_EQ(http::escapeURL("https://h/a b/\xC3\xA9?q=\"<>\\^`{|}\"#f"),
              "https://h/a%20b/%C3%A9?q=%22%3C%3E%5C%5E%60%7B%7C%7D%22#f");
    EXPECT_EQ(http::escapeURL("/p%41th/!$&'()*+,;=:@[]~._-"), "/p%41th/!$&'()*+,;=:@[]~._-");
    EXPECT_EQ(http::escapeURL(""), "");
    const std::string_view controls[] = {"/a\tb", "/a\nb", std::string_view("/a\0b", 4), "/a\x7f"};
    for (std::string_view bad : controls)
        EXPECT_FALSE(http::escapeURL(bad)) << bad;
}

TEST(Unicode, FoldAndLower) {
    EXPECT_TRUE(unicode::equalFold("POST", "post"));
    EXPECT_TRUE(unicode::equalFold("\xc3\x84rger", "\xc3\xa4RGER"));  // Ä / ä
    EXPECT_TRUE(unicode::equalFold("k", "\xe2\x84\xaa"));            // Kelvin sign
    EXPECT_FALSE(unicode::equalFold("post", "posts"));
    EXPECT_EQ(unicode::toLower("\xc3\x84-ABC"), "\xc3\xa4-abc");
}

TEST(ErrorValue, WrapKeepsInner) {
    Error inner("connection refused");
    Error outer = Error::wrap("websocket dial", inner);
    EXPECT_EQ(outer.text(), "websocket dial: connection refused");
    ASSERT_NE(outer.inner(), nullptr);
    EXPECT_EQ(outer.inner()->text(), "connection refused");
}
