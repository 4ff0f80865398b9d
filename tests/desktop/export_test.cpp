// History entries taken out of the program: HAR 1.2 read back and checked
// field by field against the format, and test case files written from an
// entry's request and answer.
#include "desktop/export.hpp"

#include <gtest/gtest.h>

#include "daemon/delivery.hpp"
#include "daemon/util/files.hpp"
#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using quillfen::testing::TempHome;

namespace {

// Turns hand-built deliveries into exported text and reads that text back, so the writers are held
// to what the readers accept. The tests start from answered(), which builds a fresh Delivery on
// each call, and change single fields of a copy to reach the failed, binary, cut and non-JSON
// cases. One route runs through harOf, json::parse and checkHar12; the other runs through
// testCaseOf and then writeTestCase. Both end in daemon::decodeTestCases, so a change to either
// output format has to keep that decoder working. Expected strings are compared whole, which also
// fixes member order, file names and error wording.
std::shared_ptr<const daemon::HeaderTable> headers(daemon::HeaderTable t) {
    return std::make_shared<const daemon::HeaderTable>(std::move(t));
}

Delivery answered() {
    Delivery d;
    d.ID = "evt_1-1";
    d.EventID = "evt_1";
    d.Method = "POST";
    d.Path = "/shown";
    // Differs from Path on purpose: the expected URL, test case name and file name are all built
    // from RequestPath, so an export that used "/shown" would fail. The bare "y" covers a query
    // parameter without "=".
    d.RequestPath = "/hooks/pay?x=1&y";
    d.StatusCode = 201;
    d.DurationMs = 42;
    d.At = "2025-03-14T09:26:53+01:00";
    d.Endpoint = "Payments";
    d.Rule = "to-staging";
    d.Headers = headers({{"Content-Type", "application/json"}, {"X-Webhook-Source", "shop"}});
    d.Body = R"({"id":7})";
    d.Response = LocalAnswer{.Status = 201,
                             .Headers = headers({{"Content-Type", "application/json"}}),
                             .Body = R"({"ok":true,"order":{"id":7}})"};
    return d;
}

const json::object& obj(const json::value& v, const char* key) { return v.get_object().at(key).get_object(); }

// Every member HAR 1.2 requires of a log, an entry, a request, a response,
// their headers, query pairs, post data, content and timings, with its type.
void checkHar12(const json::value& doc) {
    // An ASSERT leaves only this function, not the test that called it, so the caller goes on to
    // its own checks even after a failure here. ASSERT macros also need the function to return
    // void.
    ASSERT_TRUE(doc.is_object());
    const json::object& log = obj(doc, "log");
    EXPECT_EQ(log.at("version").as_string(), "1.2");
    ASSERT_TRUE(log.at("creator").is_object());
    EXPECT_TRUE(log.at("creator").at("name").is_string());
    EXPECT_TRUE(log.at("creator").at("version").is_string());
    for (const json::value& e : log.at("entries").as_array()) {
        // Adds the whole entry to any failure message below, as the expectations themselves do not
        // say which entry they were looking at.
        SCOPED_TRACE(json::write(e));
        EXPECT_TRUE(e.at("startedDateTime").is_string());
        EXPECT_TRUE(e.at("time").is_number());
        EXPECT_TRUE(e.at("cache").is_object());
        const json::object& t = e.at("timings").as_object();
        for (const char* k : {"send", "wait", "receive"}) EXPECT_TRUE(t.at(k).is_number()) << k;
        const json::object& req = e.at("request").as_object();
        for (const char* k : {"method", "url", "httpVersion"}) EXPECT_TRUE(req.at(k).is_string()) << k;
        for (const char* k : {"cookies", "headers", "queryString"}) EXPECT_TRUE(req.at(k).is_array()) << k;
        // Only the type is checked, so -1, which HAR uses for an unknown size, passes as well.
        for (const char* k : {"headersSize", "bodySize"}) EXPECT_TRUE(req.at(k).is_int64()) << k;
        for (const json::value& h : req.at("headers").as_array()) {
            EXPECT_TRUE(h.at("name").is_string());
            EXPECT_TRUE(h.at("value").is_string());
        }
        for (const json::value& q : req.at("queryString").as_array()) {
            EXPECT_TRUE(q.at("name").is_string());
            EXPECT_TRUE(q.at("value").is_string());
        }
        // postData is optional in HAR, so its members are checked only where it is present; the
        // failed delivery in the test below has none.
        if (req.contains("postData")) {
            EXPECT_TRUE(req.at("postData").at("mimeType").is_string());
            EXPECT_TRUE(req.at("postData").at("text").is_string());
        }
        const json::object& res = e.at("response").as_object();
        EXPECT_TRUE(res.at("status").is_int64());
        for (const char* k : {"statusText", "httpVersion", "redirectURL"}) EXPECT_TRUE(res.at(k).is_string()) << k;
        for (const char* k : {"cookies", "headers"}) EXPECT_TRUE(res.at(k).is_array()) << k;
        for (const char* k : {"headersSize", "bodySize"}) EXPECT_TRUE(res.at(k).is_int64()) << k;
        const json::object& content = res.at("content").as_object();
        EXPECT_TRUE(content.at("size").is_int64());
        EXPECT_TRUE(content.at("mimeType").is_string());
    }
}

TEST(HarExport, ReadsBackAsHar12WithRequestsAnswersAndTimings) {
    // Gets neither Headers nor Body, yet checkHar12 still demands a headers array for it, so harOf
    // has to cope with a table that was never set.
    Delivery failed;
    failed.ID = "evt_2-1";
    failed.Method = "PUT";
    failed.Path = "/down";
    failed.Failed = true;
    failed.Error = "dial tcp 127.0.0.1:3000: connection refused";
    failed.At = "2025-03-14T09:27:00Z";
    failed.Response = LocalAnswer{.Error = failed.Error};
    Delivery binary = answered();
    binary.ID = "bin";
    // The length is given because the first byte is zero and would otherwise end the string. 0xff
    // never occurs in valid UTF-8, so these two bytes cannot go into JSON as plain text.
    binary.Body = std::string("\x00\xff", 2);
    binary.ReplayOf = "evt_1-1";

    const std::string text = harOf({answered(), failed, binary}, "http://localhost:3000", "v9", {});
    auto doc = json::parse(text);
    ASSERT_TRUE(doc) << doc.error().text();
    checkHar12(*doc);
    const json::array& entries = doc->at("log").at("entries").as_array();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(doc->at("log").at("creator").at("version").as_string(), "v9");

    const json::value& e = entries[0];
    EXPECT_EQ(e.at("startedDateTime").as_string(), "2025-03-14T09:26:53+01:00");
    EXPECT_EQ(e.at("time").as_int64(), 42);
    // The delivery carries a single duration, and all 42 ms of it are expected under "wait",
    // matching "time".
    EXPECT_EQ(e.at("timings").at("wait").as_int64(), 42);
    EXPECT_EQ(e.at("request").at("url").as_string(), "http://localhost:3000/hooks/pay?x=1&y");
    // Comparing the written JSON checks the order of the pairs too: "x=1&y" gives x first, and y
    // becomes a pair of its own although it has no "=".
    EXPECT_EQ(json::write(e.at("request").at("queryString")), R"([{"name":"x","value":"1"},{"name":"y","value":""}])");
    EXPECT_EQ(json::write(e.at("request").at("headers")),
              R"([{"name":"Content-Type","value":"application/json"},{"name":"X-Webhook-Source","value":"shop"}])");
    EXPECT_EQ(e.at("request").at("postData").at("text").as_string(), R"({"id":7})");
    EXPECT_EQ(e.at("request").at("postData").at("mimeType").as_string(), "application/json");
    EXPECT_EQ(e.at("response").at("status").as_int64(), 201);
    EXPECT_EQ(e.at("response").at("content").at("text").as_string(), R"({"ok":true,"order":{"id":7}})");
    // HAR has no members for the ids, endpoint or rule, so they travel in the entry's comment.
    EXPECT_EQ(e.at("comment").as_string(), "delivery evt_1-1, event evt_1, endpoint Payments, rule to-staging");

    // A request that got no answer still has a response object, with status 0 and the error text
    // as its comment.
    EXPECT_EQ(entries[1].at("response").at("status").as_int64(), 0);
    EXPECT_EQ(entries[1].at("response").at("comment").as_string(), failed.Error);
    EXPECT_FALSE(entries[1].at("request").as_object().contains("postData"));

    // Bytes 00 ff split into the six-bit groups 0, 15 and 60, which are A, P and 8, with one "="
    // as padding.
    EXPECT_EQ(entries[2].at("request").at("postData").at("text").as_string(), "AP8=");
    // HAR defines an encoding for response content but not for postData; custom members start with
    // an underscore.
    EXPECT_EQ(entries[2].at("request").at("postData").at("_encoding").as_string(), "base64");

    // The replay command takes the same file: the requests come back whole.
    auto cases = daemon::decodeTestCases(text);
    ASSERT_TRUE(cases) << cases.error().text();
    // The failed delivery counts as well: its status of 0 does not drop it from the replayed
    // cases.
    ASSERT_EQ(cases->size(), 3u);
    EXPECT_EQ((*cases)[0].request.path, "/hooks/pay?x=1&y");
    EXPECT_EQ((*cases)[0].expect.status, 201);
    // The base64 text is turned back into the two original bytes, which the decoder can only know
    // from "_encoding".
    EXPECT_EQ((*cases)[2].request.body, std::string("\x00\xff", 2));
}

TEST(TestCaseExport, AnEntryBecomesATestCaseFile) {
    TempHome home;
    const std::string folder = files::join({home.path(), "tests", "webhooks"});
    // The true asks for the whole answer body to be expected; the list holds JSON Pointers whose
    // values are looked up in that body.
    auto c = testCaseOf(answered(), true, {"/ok", "/order/id"}, {});
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->name, "POST /hooks/pay?x=1&y (evt_1)");
    EXPECT_EQ(c->request.path, "/hooks/pay?x=1&y");
    EXPECT_EQ(c->expect.status, 201);
    EXPECT_EQ(c->expect.body, R"({"ok":true,"order":{"id":7}})");
    ASSERT_EQ(c->expect.fields.size(), 2u);
    // "/order/id" was given second and stays second, and its value is the number 7, not a string.
    EXPECT_EQ(json::write(c->expect.fields[1].second), "7");

    auto first = writeTestCase(folder, *c);
    auto second = writeTestCase(folder, *c);
    ASSERT_TRUE(first && second);
    // The file name comes from the case name in lower case, with each run of other characters made
    // one dash: "y (evt_1)" becomes "y-evt-1".
    EXPECT_EQ(*first, files::join({folder, "post-hooks-pay-x-1-y-evt-1.json"}));
    // Writing the same case again takes the next free name with "-2" and leaves the first file in
    // place.
    EXPECT_EQ(*second, files::join({folder, "post-hooks-pay-x-1-y-evt-1-2.json"}));
    auto back = daemon::decodeTestCases(TempHome::readFile(*first));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ((*back)[0].request.body, R"({"id":7})");
    EXPECT_EQ((*back)[0].request.headers.size(), 2u);
#if !defined(_WIN32)
    EXPECT_EQ(TempHome::mode(*first), 0600u);
#endif
}

TEST(TestCaseExport, WhatCannotBeExpectedIsRefused) {
    Delivery noAnswer = answered();
    noAnswer.Response.reset();
    Delivery cutBody = answered();
    // One byte over the limit, and WholeBody stays unset, so only the text from deliveryBodyText
    // is left of the request.
    cutBody.Body = daemon::deliveryBodyText(std::string(daemon::kReplayBodyLimit + 1, 'a'));
    Delivery cutAnswer = answered();
    // The flag alone marks the cut; the body stays short, valid JSON, so the refusal cannot come
    // from parsing it.
    cutAnswer.Response->BodyTruncated = true;
    Delivery textAnswer = answered();
    textAnswer.Response->Body = "plain";
    struct Case {
        // Points at the deliveries declared above, which must outlive the loop.
        const Delivery* d;
        bool withBody;
        std::vector<std::string> fields;
        std::string error;
    };
    // The last two cases differ only in "/ok" and "ok" yet expect the same error: a non-JSON body
    // is reported before the pointer's form is looked at.
    for (const Case& c : {
             Case{&noAnswer, false, {}, "delivery \"evt_1-1\" has no answer of the local server to expect"},
             Case{&cutBody, false, {}, "the body of delivery \"evt_1-1\" was longer than 1048576 bytes and was not kept whole"},
             Case{&cutAnswer, true, {}, "the answer's body was cut at 65,536 bytes; its whole body cannot be expected"},
             Case{&textAnswer, false, {"/ok"}, "the answer's body is not JSON, so no JSON fields can be expected"},
             Case{&textAnswer, false, {"ok"}, "the answer's body is not JSON, so no JSON fields can be expected"},
         }) {
        auto r = testCaseOf(*c.d, c.withBody, c.fields, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
    auto missing = testCaseOf(answered(), false, {"/nope"}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "the answer has no /nope");
    // Here the body is JSON, so the same "ok" gets as far as the pointer check and is refused for
    // its missing slash.
    auto notPointer = testCaseOf(answered(), false, {"ok"}, {});
    ASSERT_FALSE(notPointer);
    EXPECT_EQ(notPointer.error().text(), "\"ok\" is not a JSON Pointer (it starts with \"/\")");
    // A case expecting neither body nor fields can be built; the refusal comes from writeTestCase.
    EXPECT_EQ(writeTestCase("", *testCaseOf(answered(), false, {}, {})).error().text(), "choose a folder for the test case");
}

}  // namespace
