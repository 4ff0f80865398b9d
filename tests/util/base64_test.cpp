#include "daemon/util/base64.hpp"

#include <gtest/gtest.h>

#include <optional>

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

// Long texts are decoded several groups a step: a line break or a character
// outside the alphabet anywhere in one is still found at its place, with the
// bytes of the whole groups before it.
TEST(Base64, LongTextsKeepTheirRulesAtEveryPlace) {
    std::string bytes;
    for (int i = 0; i < 60; ++i) bytes += char((i * 31 + 7) & 0xFF);
    const std::string text = base64::encodeStd(bytes);
    for (size_t at = 0; at < text.size(); ++at) {
        std::string broken = text;
        broken.insert(at, "\n");
        EXPECT_EQ(base64::decodeStd(broken).value_or("?"), bytes) << at;
        std::string bad = text;
        bad[at] = '*';
        std::string before;
        auto got = base64::decodeStd(bad, &before);
        ASSERT_FALSE(got) << at;
        EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(at));
        EXPECT_EQ(before, bytes.substr(0, at / 4 * 3)) << at;
    }
}
