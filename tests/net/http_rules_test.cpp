// The HTTP client's shared rules, one table each.
#include "daemon/net/http_rules.hpp"

#include <gtest/gtest.h>

using namespace quillfen;
using namespace quillfen::daemon::net;

TEST(HttpRules, WhichRequestsCarryABody) {
    struct Case {
        std::string method, body;
        bool want;
    };
    const std::vector<Case> cases = {
        {"POST", "", true},    {"PUT", "", true},     {"PATCH", "", true},   {"POST", "x", true},
        {"GET", "", false},    {"GET", "x", true},    {"DELETE", "", false}, {"DELETE", "x", true},
        {"OPTIONS", "x", true}, {"HEAD", "", false},  {"HEAD", "x", false},  {"post", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sendsBody(c.method, c.body), c.want) << c.method << " " << c.body;
}

TEST(HttpRules, FramingHeaders) {
    for (const char* name : {"Host", "host", "CONTENT-LENGTH", "Content-Length", "transfer-encoding", "Trailer"})
        EXPECT_TRUE(isFramingHeader(name)) << name;
    for (const char* name : {"Content-Type", "Hosts", "X-Host", "Trailers", "TE", "Connection", ""})
        EXPECT_FALSE(isFramingHeader(name)) << name;
}

TEST(HttpRules, WhichAnswersRedirect) {
    const Headers withLocation = {{"location", "/next"}};
    for (int status : {301, 302, 303, 307, 308}) {
        EXPECT_TRUE(isRedirect(status, withLocation)) << status;
        EXPECT_FALSE(isRedirect(status, {{"Content-Type", "text/plain"}})) << status << " without Location";
    }
    for (int status : {200, 300, 304, 305, 306, 309, 404})
        EXPECT_FALSE(isRedirect(status, withLocation)) << status;
}

TEST(HttpRules, CredentialsFollowOnlyToTheSameSite) {
    struct Case {
        std::string first, to;
        bool want;
    };
    const std::vector<Case> cases = {
        {"example.com", "example.com", true},      {"example.com", "EXAMPLE.com", true},
        {"example.com", "api.example.com", true},  {"example.com", "evil-example.com", false},
        {"example.com", "example.com.evil", false}, {"api.example.com", "example.com", false},
        {"127.0.0.1", "127.0.0.1", true},          {"127.0.0.1", "127.0.0.2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameSite(c.first, c.to), c.want) << c.first << " -> " << c.to;
}

TEST(HttpRules, WhatARedirectKeeps) {
    struct Case {
        std::string method;
        int status;
        bool sameSite;
        std::string wantMethod, wantBody;
        Headers wantHeaders;
    };
    const Headers all = {{"Content-Type", "text/plain"}, {"authorization", "Bearer t"}, {"Cookie", "a=1"},
                         {"Cookie2", "b"},               {"WWW-Authenticate", "x"},     {"content-length", "4"},
                         {"X-Other", "1"}};
    const Headers noBody = {{"authorization", "Bearer t"}, {"Cookie", "a=1"}, {"Cookie2", "b"},
                            {"WWW-Authenticate", "x"},     {"X-Other", "1"}};
    const Headers noCredentials = {{"Content-Type", "text/plain"}, {"content-length", "4"}, {"X-Other", "1"}};
    const std::vector<Case> cases = {
        {"POST", 301, true, "GET", "", noBody},
        {"POST", 302, true, "GET", "", noBody},
        {"PUT", 303, true, "GET", "", noBody},
        {"HEAD", 303, true, "HEAD", "", noBody},
        {"GET", 302, true, "GET", "", noBody},
        {"POST", 307, true, "POST", "body", all},
        {"PATCH", 308, true, "PATCH", "body", all},
        {"POST", 308, false, "POST", "body", noCredentials},
        {"POST", 302, false, "GET", "", {{"X-Other", "1"}}},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        req.method = c.method;
        req.body = "body";
        req.headers = all;
        prepareRedirect(req, c.status, c.sameSite);
        EXPECT_EQ(req.method, c.wantMethod) << c.method << " " << c.status;
        EXPECT_EQ(req.body, c.wantBody) << c.method << " " << c.status;
        EXPECT_EQ(req.headers, c.wantHeaders) << c.method << " " << c.status << " same site " << c.sameSite;
    }
}

TEST(HttpRules, AnAnswerWhoseBodyBrokeOffIsStillTheAnswer) {
    struct Case {
        int status;
        bool headersDone;
        bool wantAnswer;
    };
    for (const Case& c : {Case{200, true, true}, Case{404, true, true}, Case{500, true, true}, Case{200, false, false},
                          Case{100, true, false}, Case{0, false, false}}) {
        HttpResponse resp;
        resp.status = c.status;
        resp.body = "par";
        HttpResult r = failedTransfer(resp, c.headersDone, Error("GET http://x/: transfer closed"));
        ASSERT_EQ(r.has_value(), c.wantAnswer) << c.status << " " << c.headersDone;
        if (r) {
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->body, "par");
            ASSERT_TRUE(r->bodyError);
            EXPECT_EQ(r->bodyError->text(), "GET http://x/: transfer closed");
        } else {
            EXPECT_EQ(r.error().text(), "GET http://x/: transfer closed");
        }
    }
}
