/*
 * Checks how forwarding rules and their matchers are written to JSON text and read back. The
 * writing tests compare exact text, so member order, escapes and left-out members are all fixed by
 * them. The reading tests parse text first and then convert the value, either strictly, where one
 * wrong type refuses the whole input, or leniently, where only the part that does not fit is lost.
 * The round trip joins both directions in the compact and the indented style.
 */
#include "daemon/matcher.hpp"

#include <gtest/gtest.h>

using namespace quillfen;
using namespace quillfen::daemon;

namespace {

// Bad JSON in a test's own text is reported here and then read as null, so the test goes on
// without dereferencing an empty result.
json::value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::value();
}

// Gives a value to each member that the exact-text test expects, so one that is no longer written
// or read shows up there or in the round trip.
LocalRule fullRule() {
    return LocalRule{
        .ID = "rule-1",
        .Name = "Stripe <orders> & refunds",
        .Match = Matcher{.Text = "^/hooks/\\d+$",
                         .Regex = true,
                         .Fields = {"path", "body"},
                         .Methods = {"POST", "PUT"},
                         .Status = "failed",
                         .Transformed = "yes",
                         .Endpoint = "ep_1"},
        .ForwardTo = "localhost:4000/api",
        .Enabled = true,
    };
}

TEST(RuleJson, ExactTextOfAFullRule) {
    EXPECT_EQ(json::write(toJson(fullRule())),
              R"({"id":"rule-1","name":"Stripe \u003corders\u003e \u0026 refunds",)"
              R"("matcher":{"text":"^/hooks/\\d+$","regex":true,"fields":["path","body"],)"
              R"("methods":["POST","PUT"],"status":"failed","transformed":"yes","endpoint":"ep_1"},)"
              R"("forwardTo":"localhost:4000/api","enabled":true})");
}

// A rule's own members are written even when empty, but a matcher leaves out its empty ones, so a
// blank matcher is just {}.
TEST(RuleJson, EmptyRuleWritesEveryRuleMemberAndAnEmptyMatcher) {
    EXPECT_EQ(json::write(toJson(LocalRule{})),
              R"({"id":"","name":"","matcher":{},"forwardTo":"","enabled":false})");
    EXPECT_EQ(json::write(toJson(Matcher{.Fields = {}, .Methods = {}})), "{}");
    EXPECT_EQ(json::write(toJson(std::vector<LocalRule>{})), "[]");
}

TEST(RuleJson, IndentedFormNestsByTwoSpaces) {
    LocalRule r{.ID = "a", .Match = {.Methods = {"GET"}}, .ForwardTo = "h:1", .Enabled = true};
    EXPECT_EQ(json::write(toJson(std::vector<LocalRule>{r}), json::Style::Indented),
              "[\n"
              "  {\n"
              "    \"id\": \"a\",\n"
              "    \"name\": \"\",\n"
              "    \"matcher\": {\n"
              "      \"methods\": [\n"
              "        \"GET\"\n"
              "      ]\n"
              "    },\n"
              "    \"forwardTo\": \"h:1\",\n"
              "    \"enabled\": true\n"
              "  }\n"
              "]");
}

// The third rule carries what escaping could spoil: non-ASCII letters, U+2028, quotes, a backslash
// and a tab. Its unclosed bracket and empty field name show that reading does not judge a
// matcher's content.
TEST(RuleJson, RoundTrips) {
    std::vector<LocalRule> rules = {
        fullRule(),
        LocalRule{},
        LocalRule{.ID = "u", .Name = "\xc3\x84rger \xe2\x80\x94 \xe2\x80\xa8 \"quoted\" \\ tab\t",
                  .Match = {.Text = "[unclosed", .Fields = {"", "method"}}, .ForwardTo = "[::1]:8080"},
    };
    for (auto style : {json::Style::Compact, json::Style::Indented}) {
        auto back = localRulesFromJson(parsed(json::write(toJson(rules), style)));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, rules);
    }
}

// Only the member names ignore case; values keep theirs, so "get" stays in lower case.
TEST(RuleJson, KeysInAnyCaseAndUnknownKeysIgnored) {
    auto r = localRuleFromJson(parsed(R"({"ID":"x","NAME":"n","Matcher":{"TEXT":"t","Regex":true,
        "FIELDS":["path"],"methodS":["get"],"Status":"ok","TRANSFORMED":"no","EndPoint":"e","extra":1},
        "forwardto":"h:1","ENABLED":true,"unknown":{"deep":[1,2]}})"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (LocalRule{.ID = "x",
                             .Name = "n",
                             .Match = {.Text = "t",
                                       .Regex = true,
                                       .Fields = {"path"},
                                       .Methods = {"get"},
                                       .Status = "ok",
                                       .Transformed = "no",
                                       .Endpoint = "e"},
                             .ForwardTo = "h:1",
                             .Enabled = true}));
}

TEST(RuleJson, NullAndAbsentMembersLeaveFieldsEmpty) {
    auto r = localRuleFromJson(parsed(R"({"id":null,"matcher":null,"enabled":null,"forwardTo":"h"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (LocalRule{.ForwardTo = "h"}));
    auto m = matcherFromJson(parsed(R"({"fields":[null,"body"],"methods":null})"));
    ASSERT_TRUE(m);
    // A null inside a list keeps its place as an empty string, while a null in place of the whole
    // list gives an empty list.
    EXPECT_EQ(m->Fields, (std::vector<std::string>{"", "body"}));
    EXPECT_TRUE(m->Methods.empty());
    // A null document reads as no rules and is not an error, unlike the object refused in
    // WrongTypesFail.
    auto list = localRulesFromJson(parsed("null"));
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST(RuleJson, WrongTypesFail) {
    const char* bad[] = {
        R"({"id":5})",
        R"({"name":true})",
        R"({"forwardTo":["h"]})",
        R"({"enabled":"true"})",
        R"({"enabled":1})",
        R"({"matcher":"text"})",
        R"({"matcher":[]})",
        R"({"matcher":{"text":1}})",
        R"({"matcher":{"regex":"yes"}})",
        R"({"matcher":{"fields":"path"}})",
        R"({"matcher":{"fields":["path",1]}})",
        R"({"matcher":{"methods":{"0":"GET"}}})",
        R"({"matcher":{"transformed":false}})",
        R"({"matcher":{"endpoint":{}}})",
        R"("rule")",
        R"(3)",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(localRuleFromJson(parsed(text))) << text;
        // The same text is tried again behind a valid empty rule, as in [{},{"id":5}], to show
        // that one bad entry makes the strict reader refuse the whole list.
        auto list = std::string("[{},") + text + "]";
        EXPECT_FALSE(localRulesFromJson(parsed(list))) << list;
    }
    EXPECT_FALSE(localRulesFromJson(parsed(R"({"id":"x"})")));
    EXPECT_FALSE(matcherFromJson(parsed("[]")));
}

// The first rule loses its numeric id and its regex flag, and the 3 in its fields becomes "", but
// the rest of it is kept.
TEST(RuleJson, LenientListKeepsEverythingThatFits) {
    auto rules = localRulesFromJsonLenient(parsed(R"([
        {"id":5,"name":"kept","matcher":{"text":"t","regex":"yes","fields":["path",3]},"forwardTo":"h:1","enabled":true},
        7,
        {"id":"b","matcher":"nonsense","enabled":"yes"}
    ])"));
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0], (LocalRule{.Name = "kept",
                                   .Match = {.Text = "t", .Fields = {"path", ""}},
                                   .ForwardTo = "h:1",
                                   .Enabled = true}));
    // An entry that is no object still takes its place as an empty rule, so three entries give
    // three rules.
    EXPECT_EQ(rules[1], LocalRule{});
    EXPECT_EQ(rules[2], (LocalRule{.ID = "b"}));
    // When the document itself is not a list, the lenient reader gives no rules instead of an
    // error.
    EXPECT_TRUE(localRulesFromJsonLenient(parsed(R"("not a list")")).empty());
    EXPECT_TRUE(localRulesFromJsonLenient(parsed("{}")).empty());
}

}  // namespace
