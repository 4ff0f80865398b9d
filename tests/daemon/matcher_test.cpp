#include "daemon/matcher.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <thread>

#include "daemon/util/json.hpp"
#include "tests/support/fixtures.hpp"

using namespace quillfen;
using namespace quillfen::daemon;

namespace {

DeliveryView view(std::string path = "/hooks/a") {
    DeliveryView v;
    v.Method = "POST";
    v.Path = std::move(path);
    v.Body = R"({"type":"invoice.paid"})";
    v.Source = "stripe";
    v.Endpoint = "Payments";
    v.EndpointID = "ep_123abc";
    v.Rule = "billing-rule";
    v.Transformed = false;
    return v;
}

Matcher text(std::string t, std::vector<std::string> fields = {}, bool regex = false) {
    Matcher m;
    m.Text = std::move(t);
    m.Fields = std::move(fields);
    m.Regex = regex;
    return m;
}

struct MatchCase {
    const char* name;
    Matcher matcher;
    DeliveryView view;
    bool want;
};

std::ostream& operator<<(std::ostream& os, const MatchCase& c) { return os << c.name; }

DeliveryView with(DeliveryView v, auto change) {
    change(v);
    return v;
}

const std::string kLongBody = std::string(16384, 'a') + "\xe2\x80\xa6(truncated)";

std::vector<MatchCase> matchCases() {
    Matcher m;
    return {
        {"empty matcher accepts everything", Matcher{}, view(), true},
        // Methods
        {"method folds case", Matcher{.Methods = {"post"}}, view(), true},
        {"one of several methods", Matcher{.Methods = {"GET", "PUT", "POST"}}, view(), true},
        {"GET only refuses the default POST", Matcher{.Methods = {"GET"}}, view(), false},
        {"method entries are not trimmed", Matcher{.Methods = {" POST"}}, view(), false},
        // Transformed
        {"yes needs transformed", Matcher{.Transformed = "yes"}, view(), false},
        {"yes accepts transformed", Matcher{.Transformed = "yes"}, with(view(), [](auto& v) { v.Transformed = true; }), true},
        {"capital Yes sets no condition", Matcher{.Transformed = "Yes"}, view(), true},
        {"no refuses transformed", Matcher{.Transformed = "no"}, with(view(), [](auto& v) { v.Transformed = true; }), false},
        {"no accepts untransformed", Matcher{.Transformed = "no"}, view(), true},
        {"any sets no condition", Matcher{.Transformed = "any"}, with(view(), [](auto& v) { v.Transformed = true; }), true},
        // Endpoint
        {"endpoint id in upper case", Matcher{.Endpoint = "EP_123ABC"}, view(), true},
        {"endpoint name is not the id", Matcher{.Endpoint = "Payments"}, view(), false},
        // Status is not looked at
        {"status failed is ignored", Matcher{.Status = "failed"}, view(), true},
        // Text, default fields
        {"word in path, any case", text("order"), view("/Orders"), true},
        {"word in body", text("INVOICE.PAID"), view(), true},
        {"word in source", text("Stripe"), view(), true},
        {"word in rule", text("billing"), view(), true},
        {"endpoint name is searched", text("payments"), view(), true},
        {"endpoint id is not searched", text("ep_123"), view(), false},
        {"method is not searched by default", text("post"), view(), false},
        {"absent text", text("refund"), view(), false},
        // Text, explicit fields
        {"only method selects nothing", text("order", {"method"}), view("/orders"), false},
        {"field names are exact", text("order", {"Path"}), view("/orders"), false},
        {"field names are not trimmed", text("order", {" path"}), view("/orders"), false},
        {"fields restrict the search", text("stripe", {"path", "body"}), view(), false},
        {"unknown names are skipped", text("stripe", {"method", "source"}), view(), true},
        // Unicode lower-casing
        {"non-ASCII letters lower-cased", text("\xc3\x84RGER"), view("/\xc3\xa4rger"), true},
        {"greek capital sigma", text("\xce\xa3"), view("/\xcf\x83"), true},
        // Regular expressions
        {"anchored regex matches whole path", text("^/hooks/[0-9]+$", {}, true), view("/hooks/42"), true},
        {"anchored regex refuses a later start", text("^/hooks/[0-9]+$", {}, true), view("/x/hooks/42"), false},
        {"regex ignores case", text("ORDERS?", {}, true), view("/orders"), true},
        {"regex can switch case back on", text("(?-i)ORDERS", {}, true), view("/orders"), false},
        {"unclosed bracket never matches", text("[order", {}, true), view("/[order"), false},
        {"same text literally", text("[order"), view("/[order"), true},
        {"$ is end of text, not of line", text("a$", {"body"}, true), with(view(), [](auto& v) { v.Body = "a\nb"; }), false},
        {"regex on empty field list", text(".*", {"method"}, true), view(), false},
        {"empty-matching regex", text("x*", {}, true), view(), true},
        // Long bodies are cut before matching
        {"text past the cut is not found", text("needle", {"body"}),
         with(view(), [](auto& v) { v.Body = kLongBody; }), false},
        {"marker is searchable", text("(TRUNCATED)", {"body"}), with(view(), [](auto& v) { v.Body = kLongBody; }), true},
        // Conditions combine
        {"all conditions hold", Matcher{.Text = "order", .Methods = {"POST"}, .Transformed = "no", .Endpoint = "ep_123abc"},
         view("/orders"), true},
        {"one condition fails", Matcher{.Text = "order", .Methods = {"POST"}, .Transformed = "yes", .Endpoint = "ep_123abc"},
         view("/orders"), false},
    };
}

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(c.matcher.Matches(c.view), c.want);
    // A second call answers the same (compiled patterns may be reused).
    EXPECT_EQ(c.matcher.Matches(c.view), c.want);
}

INSTANTIATE_TEST_SUITE_P(Matcher, MatchTable, ::testing::ValuesIn(matchCases()),
                         [](const auto& info) {
                             std::string n;
                             for (char ch : std::string(info.param.name)) n += std::isalnum((unsigned char)ch) ? ch : '_';
                             return n;
                         });

TEST(MatcherIsZero, OnlyEditorVisibleConditionsCount) {
    struct Case {
        Matcher m;
        bool want;
    } cases[] = {
        {Matcher{}, true},
        {Matcher{.Regex = true, .Fields = {"path"}}, true},
        {Matcher{.Status = "any", .Transformed = "any"}, true},
        {Matcher{.Text = "x"}, false},
        {Matcher{.Methods = {"GET"}}, false},
        {Matcher{.Endpoint = "ep"}, false},
        {Matcher{.Transformed = "no"}, false},
        {Matcher{.Transformed = "Any"}, false},
        {Matcher{.Status = "failed"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.m.IsZero(), c.want) << json::write(toJson(c.m));
}

TEST(MatcherIsZero, EmptyJsonObjectAcceptsEverything) {
    auto m = matcherFromJson(*json::parse("{}"));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->IsZero());
    EXPECT_TRUE(m->Matches(view()));
    EXPECT_TRUE(m->Matches(DeliveryView{}));
}

TEST(MatcherIsZero, StatusFailedIsNotZeroYetAcceptsEverything) {
    Matcher m{.Status = "failed"};
    EXPECT_FALSE(m.IsZero());
    EXPECT_TRUE(m.Matches(view()));
}

LocalRule rule(std::string forwardTo, Matcher m = {}, bool enabled = true) {
    return LocalRule{.ID = "r", .Name = "rule", .Match = std::move(m), .ForwardTo = std::move(forwardTo), .Enabled = enabled};
}

TEST(SelectForwardTarget, Table) {
    const std::string def = "http://localhost:3000";
    struct Case {
        const char* name;
        std::vector<LocalRule> rules;
        std::string want;
    } cases[] = {
        {"no rules", {}, def},
        {"only disabled rules", {rule("localhost:4000", {}, false)}, def},
        {"only empty targets", {rule("", {})}, def},
        {"first of two matching rules wins", {rule("localhost:4000"), rule("localhost:5000")}, "http://localhost:4000"},
        {"non-matching rule is passed over", {rule("localhost:4000", text("nothing-like-this")), rule("localhost:5000")},
         "http://localhost:5000"},
        {"disabled first rule is skipped", {rule("localhost:4000", {}, false), rule("localhost:5000")},
         "http://localhost:5000"},
        {"target kept unchanged, path prefix included", {rule("localhost:4000/api")}, "http://localhost:4000/api"},
        {"target is not trimmed or checked", {rule(" http://x ")}, "http:// http://x "},
        {"bad pattern falls through to default", {rule("localhost:4000", text("[", {}, true))}, def},
    };
    for (const auto& c : cases) EXPECT_EQ(SelectForwardTarget(c.rules, def, view()), c.want) << c.name;
}

TEST(SelectForwardTarget, PathIsAppendedByTheCaller) {
    auto v = view("/hooks/a");
    EXPECT_EQ(SelectForwardTarget({rule("localhost:4000/api")}, "http://localhost:3000", v) + v.Path,
              "http://localhost:4000/api/hooks/a");
}

TEST(SelectForwardTarget, EmptyForwardToSkipsBeforeMatching) {
    // A rule with no target must not shadow the next one even if it matches.
    EXPECT_EQ(SelectForwardTarget({rule(""), rule("localhost:9")}, "d", view()), "http://localhost:9");
}

TEST(MatcherRegex, SafeFromManyTasksAtOnce) {
    // Many delivery tasks test the same and different patterns at once, a bad
    // one among them; every answer must be the one a single task gets.
    std::vector<Matcher> ms;
    for (int i = 0; i < 300; ++i) ms.push_back(text("^/hooks/" + std::to_string(i) + "$", {"path"}, true));
    ms.push_back(text("(unclosed", {}, true));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (size_t i = 0; i < ms.size(); ++i) {
                    auto v = view("/hooks/" + std::to_string((i + t) % 300));
                    bool want = i < 300 && (i + t) % 300 == i;
                    if (ms[i].Matches(v) != want) ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

// The table the page's filter is tested with too (frontend/src/model/filter.test.ts):
// every pattern compiles, matches or fails here exactly as the outcome says.
// A pattern RE2 refuses is "invalid": its rule never matches.
TEST(RegexDialect, TheSharedTableOfPatterns) {
    auto table = json::parse(quillfen::testing::readFixture("regex_dialect.json"));
    ASSERT_TRUE(table && table->is_array());
    ASSERT_FALSE(table->get_array().empty());
    for (const json::value& row : table->get_array()) {
        const json::object& o = row.get_object();
        const std::string pattern(o.at("pattern").get_string());
        const std::string subject(o.at("text").get_string());
        const std::string outcome(o.at("outcome").get_string());
        RE2::Options opt;
        opt.set_log_errors(false);
        EXPECT_EQ(RE2("(?i)" + pattern, opt).ok(), outcome != "invalid") << pattern;
        EXPECT_EQ(text(pattern, {"path"}, true).Matches(view(subject)), outcome == "match") << pattern << " on " << subject;
    }
}
