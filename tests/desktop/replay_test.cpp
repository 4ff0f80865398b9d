// The curl command of a history entry, as text (tests/desktop/tunnel_test.cpp
// runs it against a real server).
#include "desktop/replay.hpp"

#include <gtest/gtest.h>

using namespace quillfen;
using namespace quillfen::desktop;

namespace {

// A POST unless the test changes the method afterwards; only the body varies here.
daemon::net::HttpRequest post(std::string body) {
    daemon::net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:3000/hook";
    req.body = std::move(body);
    return req;
}

}  // namespace

// Text with control characters other than tab and line feed, or with invalid UTF-8, goes through
// base64. The C1 edge is exact: C2 9F (U+009F) is encoded, C2 A0 (U+00A0) is not. A leading @ is
// encoded because curl's --data-binary would read it as a file name.
TEST(CurlCommand, OnlyPlainTextGoesAsAQuotedArgument) {
    struct Case {
        std::string name, body;
        bool viaBase64;
    };
    const std::vector<Case> cases = {
        {"ASCII", "plain text", false},
        {"tab and line feed", "a\tb\nc", false},
        {"UTF-8 text", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", false},
        {"no-break space", "a\xC2\xA0" "b", false},
        {"carriage return", "a\r\nb", true},
        {"escape", "\x1B[2J", true},
        {"delete", "a\x7F", true},
        {"C1 control (NEL)", "a\xC2\x85" "b", true},
        {"last C1 control", "\xC2\x9F", true},
        {"overlong slash", "\xC0\xAF", true},
        {"surrogate", "\xED\xA0\x80", true},
        {"past U+10FFFF", "\xF4\x90\x80\x80", true},
        {"stray byte", "a\xFF", true},
        {"cut sequence", "a\xE2\x82", true},
        {"starts with @", "@/etc/passwd", true},
    };
    for (const auto& c : cases) {
        std::string cmd = curlCommand(post(c.body));
        // Both checks must agree: the pipe supplies the decoded bytes and "@-" makes curl read
        // them from standard input. One without the other would lose the body.
        EXPECT_EQ(cmd.starts_with("base64 -d <<'QUILLFEN_BODY' | curl "), c.viaBase64) << c.name << "\n" << cmd;
        EXPECT_EQ(cmd.find("--data-binary @-") != std::string::npos, c.viaBase64) << c.name;
    }
}

// POST and PUT carry even an empty body, GET and DELETE none when it is empty, and HEAD none even
// when there is one.
TEST(CurlCommand, WhichRequestsCarryABody) {
    struct Case {
        std::string method, body;
        bool withBody;
    };
    for (const Case& c : {Case{"POST", "", true}, Case{"PUT", "", true}, Case{"GET", "", false},
                          Case{"GET", "x", true}, Case{"DELETE", "", false}, Case{"HEAD", "", false},
                          Case{"HEAD", "x", false}}) {
        auto req = post(c.body);
        req.method = c.method;
        std::string cmd = curlCommand(req);
        // The option's name appears in both the quoted and the base64 form, so this holds for
        // either.
        EXPECT_EQ(cmd.find("--data-binary") != std::string::npos, c.withBody) << c.method << " " << c.body << "\n" << cmd;
    }
}
