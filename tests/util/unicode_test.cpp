#include "daemon/util/unicode.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "daemon/util/json.hpp"
#include "tests/support/fixtures.hpp"

using namespace quillfen;

TEST(Unicode, FoldAndLower) {
    EXPECT_TRUE(unicode::equalFold("POST", "post"));
    EXPECT_TRUE(unicode::equalFold("\xc3\x84rger", "\xc3\xa4RGER"));  // Ä / ä
    EXPECT_TRUE(unicode::equalFold("k", "\xe2\x84\xaa"));            // Kelvin sign
    EXPECT_FALSE(unicode::equalFold("post", "posts"));
    EXPECT_EQ(unicode::toLower("\xc3\x84-ABC"), "\xc3\xa4-abc");
}

// Simple case folding, which leaves the dotted capital I and the dotless i
// apart from I and i, as RE2's (?i) does.
TEST(Unicode, SimpleFoldingOfTheSpecialLetters) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"\xc5\xbf", "S", true},           // long s
        {"\xcf\x82", "\xce\xa3", true},    // final sigma, capital sigma
        {"\xc2\xb5", "\xce\xbc", true},    // micro sign, mu
        {"\xe1\xba\x9e", "\xc3\x9f", true},  // capital sharp s, sharp s
        {"\xc3\x9f", "ss", false},         // no expansion
        {"\xc4\xb1", "i", false},          // dotless i
        {"\xc4\xb1", "I", false},
        {"\xc4\xb0", "i", false},          // dotted capital I
        {"\xc4\xb0", "\xc4\xb0", true},
        {"\xea\xad\xb0", "\xe1\x8e\xa0", true},  // Cherokee small and capital A
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(unicode::toLower("\xc4\xb0"), "i");  // lower-casing still maps it to i
}

// The page lowers and folds with tables of its own (its filter and the rule
// saved from it must agree on every letter): they hold exactly the mappings
// of this library, code point by code point.
TEST(Unicode, ThePagesCaseTablesAreTheseMappings) {
    auto tables = json::parse(quillfen::testing::readSourceFile("frontend/src/model/caseTables.json"));
    ASSERT_TRUE(tables && tables->is_object());
    auto mapOf = [](const json::value& runs, std::map<int32_t, int32_t> map) {
        for (const json::value& run : runs.as_array()) {
            const auto& r = run.as_array();
            const int64_t first = r.at(0).to_number<int64_t>(), count = r.at(1).to_number<int64_t>();
            const int64_t step = r.at(2).to_number<int64_t>(), delta = r.at(3).to_number<int64_t>();
            for (int64_t i = 0, c = first; i < count; ++i, c += step) map[int32_t(c)] = int32_t(c + delta);
        }
        return map;
    };
    const auto lower = mapOf(tables->as_object().at("lower"), {});
    const auto fold = mapOf(tables->as_object().at("fold"), lower);
    int lowerWrong = 0, foldWrong = 0;
    for (int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        auto l = lower.find(cp), f = fold.find(cp);
        const int32_t pageLower = l == lower.end() ? cp : l->second;
        const int32_t pageFold = f == fold.end() ? cp : f->second;
        if (pageLower != unicode::lowerCodePoint(cp) && ++lowerWrong <= 5) ADD_FAILURE() << "lower of U+" << std::hex << cp;
        if (pageFold != unicode::foldCodePoint(cp) && ++foldWrong <= 5) ADD_FAILURE() << "fold of U+" << std::hex << cp;
    }
    EXPECT_EQ(lowerWrong + foldWrong, 0) << "write the tables again with scripts/case-tables.py";
}
