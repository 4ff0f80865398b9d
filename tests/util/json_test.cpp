/*
 * Checks JSON writing and reading: escaping, indented layout, lookup of typed members, and a
 * writer that appends an object straight to a string. Fixed expectations come first. The last test
 * then runs a table of texts through quote, appendQuoted and appendMemberName and compares the
 * results with referenceQuote, a slow second implementation that relies on validSequence for
 * UTF-8. A change to the escaping rules therefore has to be made in the reference too.
 */
#include "daemon/util/json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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
    // The entries that map to themselves guard against escaping too much: '=' and '?' are the
    // ASCII neighbours of '<' and '>', and valid two-byte UTF-8 stays raw.
    const Case cases[] = {
        {"\"", "\\\""},     {"\\", "\\\\"},         {"<", "\\u003c"},       {">", "\\u003e"},
        {"&", "\\u0026"},     {"\n", "\\n"},            {std::string(1, '\0'), "\\u0000"},
        {"\x1f", "\\u001f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"},    {"=", "="},
        {"?", "?"},           {"\x7f", "\x7f"},         {" ", " "},
    };
    for (const auto& c : cases) {
        for (size_t before = 0; before <= 17; ++before) {
            // The lengths lie on both sides of 8 and 16, so the special byte also falls just
            // before, on and after those offsets from either end of the text.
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
    // Members come out in the order they were inserted, and an empty object stays "{}" on one
    // line.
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
    // The string "12" is not converted to a number, and 1.5 below is not cut to 1.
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

namespace {

// The escaping rules one byte at a time, as plainly as they read: the
// reference the fast writer is compared with.
size_t validSequence(std::string_view s, size_t i) {
    // Reading past the end gives 0, which lies below each continuation range, so a sequence cut
    // off by the end of the text counts as invalid.
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c = b(0);
    auto cont = [&](size_t k, unsigned lo, unsigned hi) { return b(k) >= lo && b(k) <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // After E0 the second byte starts at A0, which bars overlong forms; after ED it ends at
        // 9F, which bars surrogates. For ED A0 80, A0 is above 9F, so the result is 0.
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 needs at least 90 to avoid overlong forms, and F4 at most 8F to stay within U+10FFFF.
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

std::string referenceQuote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = validSequence(s, i);
            if (n == 0) {
                out += "\\ufffd";
                n = 1;
            } else if (s.substr(i, n) == "\xE2\x80\xA8") {
                out += "\\u2028";
            } else if (s.substr(i, n) == "\xE2\x80\xA9") {
                out += "\\u2029";
            } else {
                out += s.substr(i, n);
            }
            i += n;
            continue;
        }
        ++i;
        switch (c) {
            // Inside the switch, continue goes on with the for loop; i has already moved past this
            // byte.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// The writer makes its room ahead and grows it when escapes need more: texts
// that are all escapes, long clean runs, control bytes, invalid UTF-8 and
// everything mixed come out as the byte-by-byte rules write them, also when
// appended after other text.
TEST(JsonWrite, EscapesAsTheByteRulesOnATableOfTexts) {
    std::vector<std::string> texts = {
        "",
        "plain",
        std::string(5000, 'x'),
        std::string(300, '"'),
        std::string(300, '\x01'),
        std::string(300, '<'),
        std::string(100, '\xff'),
        "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA",
        "\xed\xa0\x80 \xc0\x80 \xf4\x90\x80\x80 \xe2\x82 \xf0\x9f\x98\x80 \xc3\xa9",
        R"({"type":"invoice.paid","id":"evt_1","data":{"amount":4200,"note":"<b>&</b>"}})",
    };
    // Every byte value, and a pseudo-random mix weighted towards the bytes
    // that need escaping.
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    texts.push_back(all + all);
    // A fixed seed and wrapping unsigned arithmetic give the same texts on each run, so a failure
    // can be repeated.
    uint32_t seed = 12345;
    for (int t = 0; t < 50; ++t) {
        std::string mix;
        size_t size = 1 + (seed % 700);
        for (size_t k = 0; k < size; ++k) {
            seed = seed * 1103515245u + 12345u;
            unsigned r = (seed >> 16) & 0xFF;
            // Of the 256 values of r, 128 give a letter, 32 a quote (r = 130, say), and the 96
            // from 160 up are kept as raw bytes, which often form invalid UTF-8.
            mix += static_cast<char>(r < 128 ? 'a' + r % 26 : r < 160 ? '"' : r);
        }
        texts.push_back(std::move(mix));
    }
    for (const auto& text : texts) {
        EXPECT_EQ(json::quote(text), referenceQuote(text)) << text.size();
        std::string appended = "before ";
        json::appendQuoted(appended, text);
        EXPECT_EQ(appended, "before " + referenceQuote(text)) << text.size();
        std::string self = "head " + text;
        // The source view points into the string being appended to. Growing that string may move
        // its buffer, so the writer must still read the old text correctly; 5 is the length of
        // "head ".
        json::appendQuoted(self, std::string_view(self).substr(5));
        EXPECT_EQ(self, "head " + text + referenceQuote(text)) << text.size();
        std::string named = "{";
        json::appendMemberName(named, text);
        EXPECT_EQ(named, "{" + referenceQuote(text) + ":") << text.size();
        std::string selfNamed = "{" + text;
        json::appendMemberName(selfNamed, std::string_view(selfNamed).substr(1));
        EXPECT_EQ(selfNamed, "{" + text + referenceQuote(text) + ":") << text.size();
    }
}
