#include "daemon/delivery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/util/base64.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/json_fields.hpp"
#include "tests/support/loopback_sockets.hpp"
#include "tests/support/tunnel_session.hpp"

using namespace quillfen;
using namespace quillfen::daemon;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using quillfen::testing::HttpTestServer;
using quillfen::testing::TestHttpReply;
using quillfen::testing::TestHttpRequest;
using quillfen::testing::unusedLoopbackPort;
using quillfen::testing::EventLog;
using quillfen::testing::num;
using quillfen::testing::str;

namespace {

// Runs delivery tasks on an io_context of its own; what they write is kept
// in order (or refused when `refuseWrites` is set).
struct Harness {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    EventLog emitter;
    std::vector<std::string> written;
    bool refuseWrites = false;
    std::function<void(const std::string&)> onWrite;
    std::shared_ptr<DeliveryContext> ctx = std::make_shared<DeliveryContext>();

    explicit Harness(std::string base) {
        ctx->localBaseURL = std::move(base);
        ctx->emitter = &emitter;
        ctx->write = [this](std::string text) -> asio::awaitable<Status> {
            if (refuseWrites) co_return fail("connection closed");
            written.push_back(text);
            if (onWrite) onWrite(text);
            co_return Status{};
        };
    }

    void deliver(deliverPayload d) {
        asio::co_spawn(*io, handleDeliver(ctx, std::move(d)), asio::detached);
    }
    void run() { io->run(); }

    json::object response(size_t i) {
        EXPECT_LT(i, written.size());
        auto o = json::parseObject(written.at(i));
        EXPECT_TRUE(o) << written.at(i);
        return *o;
    }
    template <class Kind>
    Kind event() {
        auto e = emitter.waitFor<Kind>({}, 0ms);
        if (!e) ADD_FAILURE() << "no event " << Kind::kind;
        return e.value_or(Kind{});
    }
};

deliverPayload delivery(std::string id, std::string path = "/hook", std::string body = {}) {
    deliverPayload d;
    d.Type = "deliver";
    d.DeliveryID = std::move(id);
    d.EventID = "evt_1";
    d.EndpointID = "ep_1";
    d.EndpointName = "Payments";
    d.RuleName = "rule-a";
    d.Method = "POST";
    d.Path = std::move(path);
    d.Body = base64::encodeStd(body);
    return d;
}

}  // namespace

TEST(DeliveryPlan, WorksOutMethodPathBodyAndTarget) {
    struct Case {
        const char* name;
        std::string method, path, url, body;
        std::vector<LocalRule> rules;
        std::string wantMethod, wantPath, wantBody, wantTarget;
    };
    LocalRule toApi;
    toApi.ForwardTo = "localhost:4000/api";
    toApi.Enabled = true;
    const std::vector<Case> cases = {
        {"no method is POST", "", "/webhook", "", "", {}, "POST", "/webhook", "", "http://localhost:3000/webhook"},
        {"path from url loses the query", "GET", "", "https://relay.example/in/abc?x=1", "", {}, "GET", "/in/abc", "",
         "http://localhost:3000/in/abc"},
        {"path keeps its query", "PUT", "/hook?x=1", "https://relay.example/other", "", {}, "PUT", "/hook?x=1", "",
         "http://localhost:3000/hook?x=1"},
        {"url path is decoded", "POST", "", "https://relay.example/in/a%20b", "", {}, "POST", "/in/a b", "",
         "http://localhost:3000/in/a b"},
        {"url with raw blanks and non-ASCII", "POST", "", "https://relay.example/in/a b/\xC3\xA9?q", "", {}, "POST",
         "/in/a b/\xC3\xA9", "", ""},
        {"url with a control character gives /", "POST", "", "https://relay.example/in/a\tb", "", {}, "POST", "/", "",
         ""},
        {"unparsable url gives /", "POST", "", "http://[::1/x", "", {}, "POST", "/", "", "http://localhost:3000/"},
        {"nothing gives /", "POST", "", "", "", {}, "POST", "/", "", "http://localhost:3000/"},
        {"a matching rule picks the target", "POST", "/webhook", "", "", {toApi}, "POST", "/webhook", "",
         "http://localhost:4000/api/webhook"},
        {"text that is valid Base64 is decoded", "POST", "/", "", "abcd", {}, "POST", "/", "\x69\xb7\x1d", ""},
        {"text that is not Base64 stays", "POST", "/", "", "{\"a\":1}", {}, "POST", "/", "{\"a\":1}", ""},
    };
    for (const auto& c : cases) {
        deliverPayload d;
        d.Method = c.method;
        d.Path = c.path;
        d.URL = c.url;
        d.Body = c.body;
        DeliveryPlan p = planDelivery(d, "http://localhost:3000", c.rules);
        EXPECT_EQ(p.method, c.wantMethod) << c.name;
        EXPECT_EQ(p.path, c.wantPath) << c.name;
        EXPECT_EQ(p.view.Path, c.wantPath) << c.name;
        EXPECT_EQ(p.body, c.wantBody) << c.name;
        if (!c.wantTarget.empty()) {
            EXPECT_EQ(p.targetURL, c.wantTarget) << c.name;
        }
    }
}

TEST(DeliveryPlan, FillsTheViewTheRulesSee) {
    deliverPayload d = delivery("d1", "/orders/7", "order shipped");
    d.Headers = {{"x-webhook-source", "shopify"}};
    d.Transformed = true;
    LocalRule bySource;
    bySource.Match.Text = "shopify";
    bySource.Match.Fields = {"source"};
    bySource.Match.Methods = {"post"};
    bySource.Match.Transformed = "yes";
    bySource.Match.Endpoint = "EP_1";
    bySource.ForwardTo = "127.0.0.1:9/shop";
    bySource.Enabled = true;
    DeliveryPlan p = planDelivery(d, "http://localhost:3000", {bySource});
    EXPECT_EQ(p.view.Source, "shopify");
    EXPECT_EQ(p.view.Endpoint, "Payments");
    EXPECT_EQ(p.view.EndpointID, "ep_1");
    EXPECT_EQ(p.view.Rule, "rule-a");
    EXPECT_TRUE(p.view.Transformed);
    EXPECT_EQ(p.view.Body, "order shipped");
    EXPECT_EQ(p.targetURL, "http://127.0.0.1:9/shop/orders/7");
}

TEST(DeliveryBodyText, CutsAfter16384BytesWithAMark) {
    std::string exact(16384, 'a');
    EXPECT_EQ(deliveryBodyText(exact), exact);
    std::string longer = std::string(16384, 'b') + "c";
    EXPECT_EQ(deliveryBodyText(longer), std::string(16384, 'b') + "\xE2\x80\xA6(truncated)");
    // The cut falls on a byte, even inside a character.
    std::string wide;
    while (wide.size() < 16390) wide += "\xC3\xA9";
    std::string cut = deliveryBodyText(wide);
    EXPECT_EQ(cut.size(), 16384u + 14u);
    EXPECT_EQ(cut.substr(0, 16384), wide.substr(0, 16384));
}

TEST(BuildLocalRequest, RefusesWhatCannotBeSentSafely) {
    struct Case {
        const char* name;
        std::string method, base, path;
        HeaderTable headers;
        std::string wantError;
    };
    const std::vector<Case> cases = {
        {"method with a blank", "GE T", "http://localhost:3000", "/x", {}, "invalid method \"GE T\""},
        {"empty header name after folding", "POST", "http://localhost:3000", "/x", {{"X Bad", "v"}},
         "invalid header field name \"X Bad\""},
        {"header value with CR LF", "POST", "http://localhost:3000", "/x", {{"X-A", "v\r\nInjected: 1"}},
         "invalid header field value for \"X-A\""},
        {"header value with NUL", "POST", "http://localhost:3000", "/x", {{"x-a", std::string("v\0w", 3)}},
         "invalid header field value for \"X-A\""},
        {"path turning the host into user information", "POST", "http://localhost:3000", "@evil.example/x", {},
         "invalid URL \"http://localhost:3000@evil.example/x\": the path \"@evil.example/x\" leaves the target host "
         "\"localhost:3000\""},
        {"path extending the host name", "POST", "http://localhost", ".evil.example/x", {},
         "invalid URL \"http://localhost.evil.example/x\": the path \".evil.example/x\" leaves the target host "
         "\"localhost\""},
    };
    for (const auto& c : cases) {
        DeliveryPlan p;
        p.method = c.method;
        p.path = c.path;
        p.targetBase = c.base;
        p.targetURL = c.base + c.path;
        auto req = buildLocalRequest(p, c.headers, 30s);
        ASSERT_FALSE(req) << c.name;
        EXPECT_EQ(req.error().text(), c.wantError) << c.name;
    }
    // A port that does not parse is refused by the URL check.
    DeliveryPlan p;
    p.method = "POST";
    p.path = "x";
    p.targetBase = "http://localhost:3000";
    p.targetURL = "http://localhost:3000x";
    auto req = buildLocalRequest(p, {}, 30s);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().text().rfind("invalid URL \"http://localhost:3000x\"", 0), 0u) << req.error().text();
}

TEST(BuildLocalRequest, KeepsTheTargetHostAndCanonicalHeaders) {
    struct Case {
        std::string base, path;
    };
    for (const Case& c : std::vector<Case>{{"http://localhost:3000", "/a@b"},
                                           {"http://localhost:3000", "?q=1"},
                                           {"http://localhost:4000/api", "@x/y"},
                                           {"http://[::1]:3000", "/x"}}) {
        DeliveryPlan p;
        p.method = "PATCH";
        p.path = c.path;
        p.targetBase = c.base;
        p.targetURL = c.base + c.path;
        auto req = buildLocalRequest(p, {}, 30s);
        EXPECT_TRUE(req) << c.base << c.path << ": " << (req ? "" : req.error().text());
    }
    DeliveryPlan p;
    p.method = "POST";
    p.path = "/x";
    p.targetBase = "http://localhost:3000";
    p.targetURL = "http://localhost:3000/x";
    p.body = "hello";
    auto req = buildLocalRequest(p,
                                 {{"content-type", "text/plain"},
                                  {"x-github-EVENT", "push"},
                                  {"X-GITHUB-event", "push"},
                                  {"host", "evil.example"},
                                  {"Content-Length", "999"},
                                  {"transfer-encoding", "chunked"},
                                  {"TRAILER", "X-Sum"},
                                  {"X-Empty", ""}},
                                 1500ms);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->headers, (net::Headers{{"Content-Type", "text/plain"}, {"X-Empty", ""}, {"X-Github-Event", "push"}}));
    EXPECT_EQ(req->timeout, 1500ms);
    EXPECT_EQ(req->maxBody, kResponseBodyLimit);
    EXPECT_EQ(req->maxRedirects, 10);
    EXPECT_EQ(req->body, "hello");
}

TEST(ResponseHeaderTable, CanonicalNamesWithTheirFirstValue) {
    HeaderTable t = responseHeaderTable(
        {{"content-type", "text/plain"}, {"X-ONE", "a"}, {"x-one", "b"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}});
    EXPECT_EQ(t, (HeaderTable{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"X-One", "a"}}));
}

TEST(HandleDeliver, ReplaysTheWebhookAndReturnsTheAnswer) {
    HttpTestServer server([](const TestHttpRequest&) {
        TestHttpReply r;
        r.status = 201;
        r.headers = {{"content-type", "application/json"}, {"x-one", "a"}, {"X-One", "b"}};
        r.body = R"({"ok":true})";
        return r;
    });
    Harness h(server.url(""));
    deliverPayload d = delivery("dlv_1", "/hooks/stripe?x=1", R"({"id":"evt"})");
    d.Headers = {{"content-type", "application/json"}, {"x-stripe-signature", "t=1"}, {"Host", "evil.example"}};
    h.deliver(d);
    h.run();

    ASSERT_EQ(server.requestCount(), 1u);
    TestHttpRequest got = server.requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/hooks/stripe?x=1");
    EXPECT_EQ(got.body, R"({"id":"evt"})");
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got.header("Content-Length"), "12");
    EXPECT_EQ(got.headerCount("Content-Type"), 1u);
    bool canonical = false;
    for (const auto& [k, v] : got.headers) canonical |= k == "X-Stripe-Signature" && v == "t=1";
    EXPECT_TRUE(canonical);

    EXPECT_EQ(h.emitter.kinds(), (std::vector<std::string>{"received", "delivered"}));
    auto received = h.event<event::Received>().Request;
    EXPECT_EQ(received.Method, "POST");
    EXPECT_EQ(received.Path, "/hooks/stripe?x=1");
    EXPECT_EQ(received.EventID, "evt_1");
    EXPECT_EQ(received.EndpointName, "Payments");
    EXPECT_EQ(received.Body, R"({"id":"evt"})");
    ASSERT_TRUE(received.Headers);
    EXPECT_EQ(received.Headers->at("Host"), "evil.example");
    auto delivered = h.event<event::Delivered>();
    EXPECT_EQ(delivered.StatusCode, 201);
    EXPECT_EQ(delivered.Request.Headers, received.Headers);

    ASSERT_EQ(h.written.size(), 1u);
    // An unsigned table, keys in byte order, one line feed.
    EXPECT_EQ(h.written[0].substr(0, 9), "{\"body\":\"");
    EXPECT_EQ(h.written[0].back(), '\n');
    json::object resp = h.response(0);
    EXPECT_EQ(str(resp, "type"), "deliver_resp");
    EXPECT_EQ(str(resp, "delivery_id"), "dlv_1");
    EXPECT_EQ(num(resp, "status_code"), 201);
    EXPECT_EQ(str(resp, "body"), R"({"ok":true})");
    EXPECT_EQ(num(resp, "duration_ms"), delivered.DurationMs);
    EXPECT_EQ(json::find(resp, "error"), nullptr);
    EXPECT_EQ(json::find(resp, "sig"), nullptr);
    ASSERT_TRUE(json::find(resp, "headers")->is_object());
    const auto& headers = json::find(resp, "headers")->as_object();
    EXPECT_EQ(std::string(headers.at("X-One").as_string()), "a");
    EXPECT_EQ(std::string(headers.at("Content-Type").as_string()), "application/json");
}

TEST(HandleDeliver, OutcomesOfTheLocalRequest) {
    HttpTestServer server([](const TestHttpRequest& req) {
        TestHttpReply r;
        if (req.target == "/boom") {
            r.status = 500;
            r.body = "broken";
        } else if (req.target == "/big") {
            r.body = std::string(70000, 'z');
        } else if (req.target == "/latin1") {
            r.body = "a\xff" "b";
        } else if (req.target == "/start") {
            r.status = 302;
            r.headers = {{"Location", "/final"}};
        } else if (req.target == "/final") {
            r.body = "landed";
        } else if (req.target == "/slow") {
            r.neverAnswer = true;
        }
        return r;
    });
    struct Case {
        const char* name;
        std::string base, path;
        std::vector<std::string> wantKinds;
        int64_t wantStatus;
        std::string wantBody;
        std::string wantErrorPart;  // empty: no "error"
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string refused = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort());
    const std::vector<Case> cases = {
        {"500 is delivered", base, "/boom", {"received", "delivered"}, 500, "broken", ""},
        {"70,000 bytes come back as 65,536", base, "/big", {"received", "delivered"}, 200, std::string(65536, 'z'), ""},
        {"invalid UTF-8 is written as U+FFFD", base, "/latin1", {"received", "delivered"}, 200, "a\xEF\xBF\xBD" "b",
         ""},
        {"redirects are followed", base, "/start", {"received", "delivered"}, 200, "landed", ""},
        {"a refused port fails", refused, "/x", {"received", "failed"}, 0, "", "Connection refused"},
        {"a silent server times out", base, "/slow", {"received", "failed"}, 0, "", "timed out"},
    };
    for (const auto& c : cases) {
        Harness h(c.base);
        h.ctx->localExchange = c.path == "/slow" ? std::chrono::nanoseconds(300ms) : std::chrono::nanoseconds(30s);
        h.deliver(delivery("d", c.path));
        h.run();
        EXPECT_EQ(h.emitter.kinds(), c.wantKinds) << c.name;
        ASSERT_EQ(h.written.size(), 1u) << c.name;
        json::object resp = h.response(0);
        EXPECT_EQ(num(resp, "status_code"), c.wantStatus) << c.name;
        EXPECT_EQ(str(resp, "body"), c.wantBody) << c.name;
        if (c.wantErrorPart.empty()) {
            EXPECT_EQ(json::find(resp, "error"), nullptr) << c.name;
            EXPECT_TRUE(json::find(resp, "headers")->is_object()) << c.name;
        } else {
            EXPECT_NE(str(resp, "error").find(c.wantErrorPart), std::string::npos) << c.name << ": " << str(resp, "error");
            EXPECT_TRUE(json::find(resp, "headers")->is_null()) << c.name;
            auto failed = h.event<event::Failed>();
            EXPECT_EQ(failed.Err.text(), str(resp, "error")) << c.name;
            EXPECT_EQ(failed.DurationMs, num(resp, "duration_ms")) << c.name;
        }
    }
    EXPECT_GE(server.requestCount(), 6u);
}

TEST(HandleDeliver, TheWholeBodyGoesOutWhileEventsCarryTheCutText) {
    HttpTestServer server([](const TestHttpRequest&) { return TestHttpReply{}; });
    Harness h("http://127.0.0.1:" + std::to_string(server.port()));
    std::string body = std::string(16384, 'q') + "tail";
    h.deliver(delivery("d", "/", body));
    h.run();
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].body, body);
    EXPECT_EQ(h.event<event::Received>().Request.Body, std::string(16384, 'q') + "\xE2\x80\xA6(truncated)");
    EXPECT_EQ(h.event<event::Delivered>().Request.Body, h.event<event::Received>().Request.Body);
}

TEST(HandleDeliver, UnbuildableRequestsReachNobody) {
    HttpTestServer target([](const TestHttpRequest&) { return TestHttpReply{}; });
    HttpTestServer other([](const TestHttpRequest&) { return TestHttpReply{}; });
    const std::string base = "http://127.0.0.1:" + std::to_string(target.port());
    struct Case {
        const char* name;
        std::string method, path;
        HeaderTable headers;
    };
    const std::vector<Case> cases = {
        {"method", "GE T", "/x", {}},
        {"header name", "POST", "/x", {{"Bad Name", "v"}}},
        {"header value", "POST", "/x", {{"X-A", "a\nb"}}},
        {"path moving to another host", "POST", "@127.0.0.1:" + std::to_string(other.port()) + "/x", {}},
    };
    for (const auto& c : cases) {
        Harness h(base);
        deliverPayload d = delivery("dlv_bad", c.path, "x");
        d.Method = c.method;
        d.Headers = c.headers;
        h.deliver(d);
        h.run();
        EXPECT_EQ(h.emitter.kinds(), (std::vector<std::string>{"received"})) << c.name;
        ASSERT_EQ(h.written.size(), 1u) << c.name;
        json::object resp = h.response(0);
        EXPECT_EQ(str(resp, "delivery_id"), "dlv_bad");
        EXPECT_EQ(num(resp, "status_code"), 0) << c.name;
        EXPECT_TRUE(json::find(resp, "headers")->is_null()) << c.name;
        EXPECT_EQ(str(resp, "body"), "") << c.name;
        EXPECT_EQ(num(resp, "duration_ms"), 0) << c.name;
        EXPECT_FALSE(str(resp, "error").empty()) << c.name;
    }
    EXPECT_EQ(target.requestCount(), 0u);
    EXPECT_EQ(other.requestCount(), 0u);
    EXPECT_EQ(other.connectionsAccepted(), 0u);
}

TEST(HandleDeliver, SignsResponsesWhenTheSessionHasAKey) {
    HttpTestServer server([](const TestHttpRequest&) { return TestHttpReply{}; });
    Harness h("http://127.0.0.1:" + std::to_string(server.port()));
    h.ctx->sessionKey = "0123456789abcdef0123456789abcdef";
    h.ctx->clock = [] { return int64_t(1700000000); };
    h.deliver(delivery("d1", "/a"));
    h.run();
    ASSERT_EQ(h.written.size(), 1u);
    json::object resp = h.response(0);
    EXPECT_EQ(num(resp, "ts"), 1700000000);
    EXPECT_EQ(str(resp, "nonce").size(), 32u);
    EXPECT_TRUE(checkIncomingSignature(h.written[0], h.ctx->sessionKey, [] { return int64_t(1700000000); }));
    EXPECT_EQ(h.written[0].find("\"sig\":"), h.written[0].find("\"nonce\":") + 43);
}

TEST(HandleDeliver, AFailedResponseWriteIsReported) {
    HttpTestServer server([](const TestHttpRequest&) { return TestHttpReply{}; });
    Harness h("http://127.0.0.1:" + std::to_string(server.port()));
    h.refuseWrites = true;
    h.deliver(delivery("d1", "/a"));
    h.deliver(delivery("d2", "GE T"));  // not buildable: no "delivered" either
    h.run();
    auto kinds = h.emitter.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 2);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "delivered"), 1);
    EXPECT_EQ(h.event<event::Error>().Message, "failed to send delivery response: connection closed");
}

TEST(HandleDeliver, ResponsesLeaveInTheOrderTheLocalRequestsFinish) {
    std::promise<void> secondAnswered;
    auto secondDone = secondAnswered.get_future().share();
    HttpTestServer server([secondDone](const TestHttpRequest& req) {
        // The first delivery's answer waits until the second's response was written.
        if (req.target == "/first") secondDone.wait_for(10s);
        return TestHttpReply{};
    });
    Harness h("http://127.0.0.1:" + std::to_string(server.port()));
    bool signalled = false;
    h.onWrite = [&](const std::string& text) {
        if (!signalled && text.find("\"second\"") != std::string::npos) {
            signalled = true;
            secondAnswered.set_value();
        }
    };
    h.deliver(delivery("first", "/first"));
    h.deliver(delivery("second", "/second"));
    h.run();
    ASSERT_EQ(h.written.size(), 2u);
    EXPECT_EQ(str(h.response(0), "delivery_id"), "second");
    EXPECT_EQ(str(h.response(1), "delivery_id"), "first");
}

TEST(HandleDeliver, TheLocalRequestRunsOnTheRunsOwnLoop) {
    HttpTestServer server([](const TestHttpRequest&) { return TestHttpReply{}; });
    Harness h(server.url(""));
    h.deliver(delivery("dlv_1"));
    // Step the loop until the task has emitted "received" and handed the
    // request to the HTTP client.
    while (h.emitter.kinds().empty() && h.io->run_one() > 0) {
    }
    ASSERT_EQ(h.emitter.kinds(), (std::vector<std::string>{"received"}));
    // With the loop standing still, nothing else sends it (the time a thread
    // of the client's own would need to send it).
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requestCount(), 0u);
    h.run();
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(h.emitter.kinds(), (std::vector<std::string>{"received", "delivered"}));
    ASSERT_EQ(h.written.size(), 1u);
}

TEST(HandleDeliver, ATaskOutlivingItsRunIsDroppedQuietly) {
    std::promise<void> arrived;
    auto arrivedFuture = arrived.get_future();
    std::once_flag once;
    HttpTestServer server([&](const TestHttpRequest&) {
        std::call_once(once, [&] { arrived.set_value(); });
        TestHttpReply r;
        r.neverAnswer = true;
        return r;
    });
    Harness h("http://127.0.0.1:" + std::to_string(server.port()));
    h.deliver(delivery("d1", "/a"));
    // Run the loop until the local server holds the request, then end the run.
    while (arrivedFuture.wait_for(0s) != std::future_status::ready) h.io->run_for(10ms);
    EXPECT_EQ(h.emitter.kinds(), (std::vector<std::string>{"received"}));
    EXPECT_GT(h.ctx.use_count(), 1);
    h.io.reset();
    // The task's frame is gone with the loop: nothing resumed, nothing written.
    EXPECT_EQ(h.ctx.use_count(), 1);
    EXPECT_EQ(h.emitter.kinds(), (std::vector<std::string>{"received"}));
    EXPECT_TRUE(h.written.empty());
}
