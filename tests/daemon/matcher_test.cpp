/*
 * Checks which deliveries a matcher accepts and which address a list of rules sends a delivery to.
 * Most matcher cases come from JSON fixtures: each row is turned into a matcher and a delivery,
 * and the answer is compared with the row's own. Small builders make the remaining deliveries,
 * matchers and rules in code. Other tests cover blank matchers, long bodies, use from several
 * threads at once, and agreement between RE2 and the pattern table.
 */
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

// Tests that pass only a path share the other values, so changing one of them can change what a
// text without named fields finds.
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

// Works on its own copy of the delivery, so the one passed in by name is left as it was.
DeliveryView with(DeliveryView v, auto change) {
    change(v);
    return v;
}

// The table of cases the page's delivery filter runs too
// (frontend/src/model/filter.test.ts): a filter and the rule saved from it
// accept the same deliveries. Its deliveries are in the page's JSON form.
struct SharedCase {
    std::string name;
    Matcher matcher;
    DeliveryView view;
    bool want;
};

// GoogleTest prints a parameter through this operator, so a failed case shows its name and not a
// dump of bytes.
std::ostream& operator<<(std::ostream& os, const SharedCase& c) { return os << c.name; }

// An absent key and a null are different: only the absent one gives the fallback. A value of
// another type also reads as empty.
std::string textOr(const json::object& o, std::string_view key, std::string fallback) {
    const json::value* v = o.if_contains(key);
    if (!v) return fallback;
    return v->is_string() ? std::string(v->get_string()) : std::string();  // null: left out
}

// Lays a case's changes over the base delivery. If the base path is "/a", a change without "path"
// keeps "/a", while {"path":null} makes it empty.
DeliveryView viewOf(const json::object& base, const json::object& change) {
    auto text = [&](std::string_view key) { return textOr(change, key, textOr(base, key, "")); };
    DeliveryView v;
    v.Method = text("method");
    v.Path = text("path");
    v.Body = text("body");
    v.Source = text("source");
    v.Endpoint = text("endpoint");
    v.EndpointID = text("endpointId");
    v.Rule = text("rule");
    // The same order as for the texts: the base counts only if the change has no such key.
    // Anything but a JSON true reads as false.
    const json::value* t = change.if_contains("transformed");
    if (!t) t = base.if_contains("transformed");
    v.Transformed = t && t->is_bool() && t->get_bool();
    return v;
}

// Throws on a broken fixture because this runs while tests are being registered, outside any test
// body, where a failed assertion would have no test to belong to.
std::vector<SharedCase> sharedCases() {
    auto table = json::parse(quillfen::testing::readFixture("matcher_cases.json"));
    if (!table || !table->is_object()) throw std::runtime_error("matcher_cases.json is not a JSON object");
    const json::object& root = table->get_object();
    const json::object& base = root.at("delivery").as_object();
    std::vector<SharedCase> cases;
    for (const json::value& row : root.at("cases").as_array()) {
        const json::object& o = row.as_object();
        auto m = matcherFromJson(o.at("matcher"));
        if (!m) throw std::runtime_error("bad matcher in case " + json::write(row));
        const json::value* change = o.if_contains("delivery");
        // A row without a "delivery" member is tested against the base delivery unchanged.
        cases.push_back({std::string(o.at("name").as_string()), *m,
                         viewOf(base, change ? change->as_object() : json::object{}), o.at("match").as_bool()});
    }
    return cases;
}

class SharedTable : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedTable, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(c.matcher.Matches(c.view), c.want);
    // A second call answers the same (compiled patterns may be reused).
    EXPECT_EQ(c.matcher.Matches(c.view), c.want);
}

INSTANTIATE_TEST_SUITE_P(Matcher, SharedTable, ::testing::ValuesIn(sharedCases()),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores here, and
                             // names must be unique: "a-b" and "a b" would both become a_b, so
                             // case names must differ in more than punctuation. The cast matters
                             // because isalnum is undefined for negative char values.
                             std::string n;
                             for (char ch : info.param.name) n += std::isalnum((unsigned char)ch) ? ch : '_';
                             return n;
                         });

// Bodies are cut at 16,384 bytes before they are matched; these stay here,
// out of the shared table, for their size.
TEST(MatcherLongBody, TextPastTheCutIsNotFound) {
    const std::string longBody = std::string(16384, 'a') + "\xe2\x80\xa6(truncated)";
    auto v = with(view(), [&](auto& x) { x.Body = longBody; });
    EXPECT_FALSE(text("needle", {"body"}).Matches(v));
    // The mark after the cut is searched like the rest of the body, and plain text ignores letter
    // case.
    EXPECT_TRUE(text("(TRUNCATED)", {"body"}).Matches(v));
}

// The shared table's matchers that set no condition an editor shows: the
// page's filter counts them as inactive.
TEST(MatcherIsZero, OnlyEditorVisibleConditionsCount) {
    auto table = json::parse(quillfen::testing::readFixture("matcher_cases.json"));
    ASSERT_TRUE(table && table->is_object());
    const json::array& rows = table->as_object().at("zero").as_array();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(rows.empty());
    for (const json::value& row : rows) {
        auto m = matcherFromJson(row.as_object().at("matcher"));
        ASSERT_TRUE(m) << json::write(row);
        EXPECT_EQ(m->IsZero(), row.as_object().at("zero").as_bool()) << json::write(row);
    }
}

TEST(MatcherIsZero, EmptyJsonObjectAcceptsEverything) {
    auto m = matcherFromJson(*json::parse("{}"));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->IsZero());
    EXPECT_TRUE(m->Matches(view()));
    EXPECT_TRUE(m->Matches(DeliveryView{}));
}

// A status makes the matcher count as set, yet Matches() does not turn a delivery away for it. So
// a false IsZero() does not mean that the matcher can refuse something.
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
    // The threads only count wrong answers here; the single check is made after they have all been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads run. The rest
        // is by reference, which holds because the joins come before ms and wrong go out of scope.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (size_t i = 0; i < ms.size(); ++i) {
                    auto v = view("/hooks/" + std::to_string((i + t) % 300));
                    // Only thread 0 expects matches, since there the path number equals i. Thread
                    // 1 tests pattern 5 with /hooks/6, and pattern 299 with /hooks/0. Index 300 is
                    // the unclosed pattern, which must never match.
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
        // The table holds refused patterns on purpose, and RE2 would otherwise log each of them.
        opt.set_log_errors(false);
        // Compiling is checked apart from matching, because Matches() answers false both for a
        // refused pattern and for one that finds nothing.
        EXPECT_EQ(RE2("(?i)" + pattern, opt).ok(), outcome != "invalid") << pattern;
        EXPECT_EQ(text(pattern, {"path"}, true).Matches(view(subject)), outcome == "match") << pattern << " on " << subject;
    }
}
