// Saved webhooks as regression tests: the test case format read and written,
// and `quillfen-daemon replay` against a real local HTTP server with cases
// that pass, differ and are broken (exit status and lines).
#include "tools/daemon/replay.hpp"

#include <gtest/gtest.h>

#include "daemon/testcase.hpp"
#include "daemon/util/files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tools/daemon/cli.hpp"

using namespace quillfen;
using namespace quillfen::testing;
using namespace std::chrono_literals;
using daemon::TestCase;

namespace {

// The local server: /orders answers 201 with a JSON body, /text 200 "ok",
// anything else 500.
TestHttpReply localServer(const TestHttpRequest& r) {
    // The match is on the whole target, query included, so a replay that lost "?src=hook" would
    // fall through to the 500 at the end.
    if (r.target == "/orders?src=hook") {
        // The fixed members are what orderCase() expects: "/order/items/0/sku" finds "a/b". The
        // request body is quoted into "echo" as a JSON string, so the answer stays valid JSON even
        // when the body is JSON itself.
        return {.status = 201,
                .headers = {{"Content-Type", "application/json"}},
                .body = R"({"ok":true,"order":{"id":7,"items":[{"sku":"a/b"}]},"echo":)" +
                        json::quote(r.body) + "}"};
    }
    if (r.target == "/text") return {.status = 200, .body = "ok"};
    return {.status = 500, .body = "boom"};
}

// The baseline case, which localServer answers as expected, so it passes unchanged. Tests copy it
// and alter single members to get a difference; changing a value here or in localServer means
// changing the other too.
TestCase orderCase() {
    TestCase c;
    c.name = "order created";
    c.request.method = "POST";
    c.request.path = "/orders?src=hook";
    c.request.headers = {{"Content-Type", "application/json"}, {"X-Webhook-Source", "shop"}};
    c.request.body = R"({"id":7})";
    c.expect.status = 201;
    // Keys are JSON Pointers into the answer's body, where "0" selects the first array element.
    // The server's "echo" member is not listed and the case still passes, so a member without an
    // expectation is no difference.
    c.expect.fields = {{"/ok", true}, {"/order/id", 7.0}, {"/order/items/0/sku", "a/b"}};
    return c;
}

// GoogleTest builds a new fixture for each test, so the home folder and the server's request list
// start fresh and tests can index server.requests() from zero.
class ReplayTest : public ::testing::Test {
protected:
    TempHome home;
    HttpTestServer server{localServer};

    // A failure is recorded with EXPECT because ASSERT expands to a bare return, which does not
    // compile in a function that returns a string.
    std::string dir(const std::string& name) {
        std::string d = files::join({home.path(), name});
        EXPECT_TRUE(files::makeDirs(d));
        return d;
    }
    std::string write(const std::string& folder, const std::string& name, const std::string& bytes) {
        std::string p = files::join({folder, name});
        TempHome::writeFile(p, bytes);
        return p;
    }
    std::string target() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

    // Returns the exit status and appends the output to lines, one entry per call of the callback.
    // It does not clear lines first, so a test that replays twice has to do so between the runs.
    int replay(const std::vector<std::string>& paths, std::vector<std::string>& lines, bool json = false) {
        return daemoncli::runReplay(target(), paths, json, [&](const std::string& l) { lines.push_back(l); });
    }
};

TEST_F(ReplayTest, TheFileFormatReadsBackWhatWasWritten) {
    TestCase c = orderCase();
    // The explicit length matters: the literal starts with a zero byte, and without the 3 the
    // string would be empty. The bytes 00 FF 01 split into the six-bit groups 0, 15, 60 and 1,
    // which are A, P, 8 and B in Base64.
    c.request.body = std::string("\x00\xff\x01", 3);  // not UTF-8: kept as Base64
    c.expect.body = "whole";
    const std::string text = daemon::encodeTestCase(c);
    EXPECT_NE(text.find(R"("bodyBase64": "AP8B")"), std::string::npos) << text;
    auto back = daemon::decodeTestCases(text);
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(back->size(), 1u);
    const TestCase& b = (*back)[0];
    EXPECT_EQ(b.name, c.name);
    EXPECT_EQ(b.request.method, "POST");
    EXPECT_EQ(b.request.path, c.request.path);
    EXPECT_EQ(b.request.headers, c.request.headers);
    // Comparing with the original bytes shows that Base64 was undone on reading, zero byte
    // included.
    EXPECT_EQ(b.request.body, c.request.body);
    EXPECT_EQ(b.expect.status, 201);
    EXPECT_EQ(b.expect.body, "whole");
    EXPECT_EQ(b.expect.fields.size(), 3u);
}

TEST_F(ReplayTest, BrokenFilesSayWhy) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Each row gets one step further than the simpler ones before it: syntax, top level, format
    // marker, version, then single members. The texts are compared as prefixes, because a message
    // such as "not JSON: " goes on with the parser's own detail.
    for (Case c : {
             Case{"{", "not JSON: "},
             Case{"[]", "not a test case or HAR file: the top level is not an object"},
             Case{"{}", "not a test case or HAR file: no \"quillfenTestCase\" or \"log\" member"},
             Case{R"({"quillfenTestCase":2})", "written in a newer format (2) than this program reads"},
             Case{R"({"quillfenTestCase":1,"expect":{"status":200}})", "request is missing or not an object"},
             Case{R"({"quillfenTestCase":1,"request":{"method":1,"path":"/"},"expect":{"status":200}})",
                  "request.method must be a string"},
             Case{R"({"quillfenTestCase":1,"request":{"method":"GET","path":"x"},"expect":{"status":200}})",
                  "request.path must start with \"/\""},
             Case{R"({"quillfenTestCase":1,"request":{"method":"GET","path":"/"},"expect":{"status":"200"}})",
                  "expect.status must be a whole number from 100 to 999"},
             Case{R"({"quillfenTestCase":1,"request":{"method":"GET","path":"/"},"expect":{"status":200,"json":{"a":1}}})",
                  "expect.json: \"a\" is not a JSON Pointer (it starts with \"/\")"},
             Case{R"({"log":{"entries":[{"request":{"method":"GET"},"response":{"status":200}}]}})",
                  "log.entries[0].request.url is missing"},
         }) {
        auto r = daemon::decodeTestCases(c.text);
        // ASSERT rather than EXPECT, since the next line reads the error, which exists only when
        // decoding failed. The first text that decodes by mistake therefore ends the whole test.
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
}

TEST_F(ReplayTest, PassingDifferingAndBrokenCasesGiveOneLineEachAndASummary) {
    // The names begin with a, b and c because the checks below index the lines by position and
    // rely on the folder being replayed in name order. The .txt file must leave no line and not be
    // counted.
    const std::string cases = dir("cases");
    write(cases, "a-order.json", daemon::encodeTestCase(orderCase()));
    TestCase differs = orderCase();
    differs.name = "order changed";
    differs.expect.status = 200;
    // With the status this makes three differences from the real answer: 201 against 200, true
    // against false, and a pointer that leads nowhere. They are expected in one line, status
    // first, joined by "; ".
    differs.expect.fields = {{"/ok", false}, {"/order/missing", 1}};
    write(cases, "b-differs.json", daemon::encodeTestCase(differs));
    // Valid JSON with the right format marker, so decoding gets past both checks and stops at the
    // absent request.
    write(cases, "c-broken.json", "{\"quillfenTestCase\":1}");
    write(cases, "notes.txt", "not a case; ignored");
    // Nothing creates this path. Given directly as an argument, it has to count as a broken case
    // and not end the run.
    const std::string missing = files::join({home.path(), "gone.json"});

    std::vector<std::string> lines;
    // One failed or broken case is enough for status 1, though another case passed.
    EXPECT_EQ(replay({cases, missing}, lines), 1);
    // Four cases and the summary. The count is asserted first because the lines are indexed below.
    ASSERT_EQ(lines.size(), 5u);
    // Only the start is compared, because the time taken follows "201 in " and differs from run to
    // run.
    EXPECT_TRUE(lines[0].starts_with("PASS    " + files::join({cases, "a-order.json"}) + ": order created — 201 in "))
        << lines[0];
    EXPECT_EQ(lines[1], "FAIL    " + files::join({cases, "b-differs.json"}) +
                            ": order changed — status 201, expected 200; /ok is true, expected false; "
                            "/order/missing is missing, expected 1");
    EXPECT_EQ(lines[2], "BROKEN  " + files::join({cases, "c-broken.json"}) + ": request is missing or not an object");
    // The reason after the last colon is left open here.
    EXPECT_TRUE(lines[3].starts_with("BROKEN  " + missing + ": open " + missing + ": ")) << lines[3];
    EXPECT_EQ(lines[4], "4 cases: 1 passed, 1 failed, 2 broken");

    // The request went out as saved.
    auto sent = server.requests();
    // The first request belongs to a-order.json, the first case replayed. The assertion keeps
    // sent[0] valid.
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/orders?src=hook");
    EXPECT_EQ(sent[0].header("X-Webhook-Source"), "shop");
    EXPECT_EQ(sent[0].body, R"({"id":7})");

    lines.clear();
    // This time the path names a file and not a folder. With the one passing case left the status
    // is 0, and the summary says "1 case" in the singular.
    EXPECT_EQ(replay({files::join({cases, "a-order.json"})}, lines), 0);
    EXPECT_EQ(lines.back(), "1 case: 1 passed, 0 failed, 0 broken");
}

TEST_F(ReplayTest, JsonLinesAndAHarFile) {
    // The first entry carries ":authority", an HTTP/2 pseudo-header that is not a legal field name
    // in HTTP/1.1, and must still replay. The second has a query, a fragment and a body, and
    // expects 200 where the local server answers 500 for an unknown path.
    const std::string har = R"({"log":{"version":"1.2","creator":{"name":"x","version":"1"},"entries":[
      {"request":{"method":"GET","url":"https://example.test/text","headers":[{"name":":authority","value":"x"},
        {"name":"Accept","value":"text/plain"}]},"response":{"status":200}},
      {"request":{"method":"POST","url":"https://example.test/nope?x=1#frag","headers":[],
        "postData":{"mimeType":"text/plain","text":"hi"}},"response":{"status":200}}]}})";
    const std::string file = write(dir("har"), "session.har", har);
    std::vector<std::string> lines;
    EXPECT_EQ(replay({file}, lines, true), 1);
    ASSERT_EQ(lines.size(), 3u);
    auto first = json::parseObject(lines[0]);
    auto second = json::parseObject(lines[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(json::write((*first)["outcome"]), R"("pass")");
    // Entries of one HAR file are told apart by a number counted from 1. They have no name of
    // their own, so the case is called by method and path, "GET /text".
    EXPECT_EQ(json::write((*first)["file"]), json::quote(file + "#1"));
    EXPECT_EQ(json::write((*first)["case"]), R"("GET /text")");
    EXPECT_EQ(json::write((*second)["outcome"]), R"("fail")");
    EXPECT_EQ(json::write((*second)["differences"]), R"(["status 500, expected 200"])");
    // The summary is compared as raw text, which also fixes the order of its members for programs
    // that read it.
    EXPECT_EQ(lines[2], R"({"summary":true,"cases":2,"passed":1,"failed":1,"broken":0})");
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Accept"), "text/plain");
    // The recorded host is replaced by the replay target, or the request would not have arrived
    // here. The query is kept and "#frag" is dropped, as a fragment is not part of an HTTP
    // request.
    EXPECT_EQ(sent[1].target, "/nope?x=1");
    EXPECT_EQ(sent[1].body, "hi");
}

TEST_F(ReplayTest, AServerThatIsNotThereFailsTheCase) {
    const std::string file = write(dir("c"), "x.json", daemon::encodeTestCase(orderCase()));
    std::vector<std::string> lines;
    // A port nothing listens on: the server's own, after it is gone.
    std::string gone;
    {
        // The inner block ends the server's life before the replay starts; the address is kept in
        // a string declared outside it.
        HttpTestServer brief([](const TestHttpRequest&) { return TestHttpReply{}; });
        gone = "http://127.0.0.1:" + std::to_string(brief.port());
    }
    // Called directly because the fixture's replay() targets the server that is still running. A
    // missing answer counts as FAIL and not BROKEN: the case itself was readable.
    EXPECT_EQ(daemoncli::runReplay(gone, {file}, false, [&](const std::string& l) { lines.push_back(l); }), 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("FAIL    " + file + ": order created — no answer: ")) << lines[0];
}

TEST_F(ReplayTest, TheCommandLine) {
    // The trailing slash has to go, since saved paths start with "/" and joining the two would
    // otherwise give "//".
    auto inv = daemoncli::parseArgs({"replay", "--target", "http://127.0.0.1:9/", "--json", "a.json", "dir"}, "v");
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->command, daemoncli::Command::Replay);
    EXPECT_EQ(inv->target, "http://127.0.0.1:9");
    EXPECT_TRUE(inv->json);
    EXPECT_EQ(inv->files, (std::vector<std::string>{"a.json", "dir"}));
    inv = daemoncli::parseArgs({"replay", "x.har"}, "v");
    ASSERT_TRUE(inv);
    // The target used when the option is absent.
    EXPECT_EQ(inv->target, "http://localhost:3000");
    EXPECT_EQ(daemoncli::parseArgs({"replay"}, "v").error().text, "replay needs at least one test case file or folder");
    // An address without a scheme is refused while parsing, before a case is read or a request
    // sent.
    EXPECT_EQ(daemoncli::parseArgs({"replay", "--target", "localhost:3000", "a"}, "v").error().text,
              "--target must be an http:// or https:// address: localhost:3000");
    EXPECT_EQ(daemoncli::parseArgs({"replay", "--bogus", "a"}, "v").error().text, "unknown argument: --bogus");
}

#if !defined(_WIN32)
// Runs the built program as a child process, so it covers what the other tests skip: the return
// value becoming the exit status, and the lines reaching the output.
TEST_F(ReplayTest, TheProgramExitsNonZeroOnADifference) {
    const std::string cases = dir("cases");
    write(cases, "ok.json", daemon::encodeTestCase(orderCase()));
    {
        ChildProcess p(builtProgram("tools/daemon/quillfen-daemon"), {"replay", "--target", target(), cases});
        // The exit is awaited before the output is read, so the lines must still be readable after
        // the process has ended.
        EXPECT_EQ(p.waitExit(30s), 0);
        auto line = p.readLine(5s);
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->starts_with("PASS    ")) << *line;
        EXPECT_EQ(p.readLine(5s), "1 case: 1 passed, 0 failed, 0 broken");
    }
    // "zz-" sorts after "ok.json", which puts the broken case in lines[1] and leaves the passing
    // one first.
    write(cases, "zz-broken.json", "nope");
    ChildProcess p(builtProgram("tools/daemon/quillfen-daemon"), {"replay", "--target", target(), cases});
    EXPECT_EQ(p.waitExit(30s), 1);
    // Reading goes on until no line arrives within a second, so an unexpected extra line would
    // show up in the count.
    std::vector<std::string> lines;
    while (auto line = p.readLine(1s)) lines.push_back(*line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("BROKEN  " + files::join({cases, "zz-broken.json"}) + ": not JSON: ")) << lines[1];
    EXPECT_EQ(lines[2], "2 cases: 1 passed, 0 failed, 1 broken");
}
#endif

}  // namespace
