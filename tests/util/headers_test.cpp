/*
 * Checks one header lookup over both a map and a list of pairs. An exactly spelled name wins, then
 * the first entry equal under case folding, and a missing name gives an empty string.
 */
#include "daemon/util/headers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

using namespace quillfen;

TEST(HeaderLookup, ExactNameFirstThenFolded) {
    const std::map<std::string, std::string> h{
        {"X-Webhook-Source", "exact"}, {"x-webhook-source", "lower"}, {"Content-Type", "json"}};
    EXPECT_EQ(headers::value(h, "X-Webhook-Source"), "exact");
    EXPECT_EQ(headers::value(h, "x-webhook-source"), "lower");
    EXPECT_EQ(headers::value(h, "CONTENT-TYPE"), "json");
    EXPECT_EQ(headers::value(h, "X-Missing"), "");
    EXPECT_EQ(headers::value(std::map<std::string, std::string>{}, "X-Webhook-Source"), "");
    EXPECT_EQ(headers::value(std::map<std::string, std::string>{{"x-quillfen-path", "/p"}}, "X-Quillfen-Path"), "/p");
    // Unicode simple case folding: the Kelvin sign is a "k".
    EXPECT_EQ(headers::value(std::map<std::string, std::string>{{"\xe2\x84\xaa" "ey", "v"}}, "Key"), "v");
}

TEST(HeaderLookup, ListsInTheirOrder) {
    // An HTTP answer's headers: a list in which a name may come twice.
    const std::vector<std::pair<std::string, std::string>> h{
        {"location", "/first"}, {"Location", "/second"}, {"set-cookie", "a"}, {"Set-Cookie", "b"}};
    // The exact spelling wins although a folded match stands before it. "LOCATION" has no exact
    // entry, so the first folded one, "/first", is the answer.
    EXPECT_EQ(headers::value(h, "Location"), "/second");
    EXPECT_EQ(headers::value(h, "LOCATION"), "/first");
    EXPECT_EQ(headers::value(h, "set-cookie"), "a");
    EXPECT_EQ(headers::value(h, "Content-Type"), "");
}
