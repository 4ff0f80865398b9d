// HttpClient against real HTTP servers on 127.0.0.1.
#include "daemon/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>


#include "daemon/net/http_await.hpp"
#include "tests/support/http_requests.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/loopback_sockets.hpp"
#include "tests/support/wait.hpp"

namespace quillfen::daemon::net {
namespace {

using namespace std::chrono_literals;
using quillfen::testing::directGet;
using quillfen::testing::HttpTestServer;
using quillfen::testing::TestHttpReply;
using quillfen::testing::TestHttpRequest;
namespace asio = boost::asio;

// Every case runs over both ways a plain-HTTP hop to this machine can go:
// the Beast hop the product uses and libcurl, which sign-in, the account
// API and every host-name target go through.
class HttpClientPaths : public ::testing::TestWithParam<HttpClient::PlainHops> {};

INSTANTIATE_TEST_SUITE_P(Paths, HttpClientPaths,
                         ::testing::Values(HttpClient::PlainHops::beast, HttpClient::PlainHops::libcurl),
                         [](const auto& info) {
                             return info.param == HttpClient::PlainHops::beast ? "BeastHop" : "Libcurl";
                         });

TEST_P(HttpClientPaths, GetSendsCallerHeadersOnlyAndReturnsTheAnswer) {
    HttpTestServer server([](const TestHttpRequest&) {
        TestHttpReply r;
        r.status = 201;
        r.headers = {{"X-One", "1"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}};
        r.body = "hello";
        return r;
    });
    HttpClient client(GetParam());
    HttpRequest req = directGet(server.url("/path?q=1"));
    req.headers = {{"X-Daemon-Os", "linux/amd64"}, {"X-Empty", ""}, {"Host", "ignored.example"}};
    auto res = client.perform(req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->reason, "Created");
    EXPECT_EQ(res->body, "hello");
    EXPECT_FALSE(res->bodyTruncated);
    EXPECT_FALSE(res->bodyError);
    std::vector<Header> expected = {{"X-One", "1"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Content-Length", "5"}};
    EXPECT_EQ(res->headers, expected);
    EXPECT_EQ(res->header("set-COOKIE"), "a=1");

    ASSERT_EQ(server.requestCount(), 1u);
    TestHttpRequest seen = server.requests()[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/path?q=1");
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& h : seen.headers) names.emplace_back(h.first, h.second);
    // Only the Host libcurl derives from the URL, its Accept, and ours.
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"Accept", "*/*"},
        {"X-Daemon-Os", "linux/amd64"},
        {"X-Empty", ""}};
    EXPECT_EQ(names, want);
}

TEST_P(HttpClientPaths, BodiesAndMethods) {
    struct Case {
        std::string method;
        std::string body;
        std::string contentType;  // given by the caller, empty for none
        bool expectLength;
    };
    const std::vector<Case> cases = {
        {"POST", std::string(200000, 'x'), "application/json", true},  // large: no Expect stall
        {"POST", "", "", true},
        {"PUT", "", "", true},
        {"PATCH", "p", "text/plain", true},
        {"DELETE", "", "", false},
        {"GET", "body on a GET", "", true},
        {"OPTIONS", "", "", false},
    };
    HttpTestServer server([](const TestHttpRequest& r) {
        TestHttpReply reply;
        reply.body = r.method + ":" + std::to_string(r.body.size());
        return reply;
    });
    HttpClient client(GetParam());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
        HttpRequest req = directGet(server.url("/m"));
        req.method = c.method;
        req.body = c.body;
        if (!c.contentType.empty()) req.headers = {{"Content-Type", c.contentType}};
        auto res = client.perform(req);
        ASSERT_TRUE(res) << res.error().text();
        EXPECT_EQ(res->body, c.method + ":" + std::to_string(c.body.size()));
        TestHttpRequest seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.hasHeader("Content-Length"), c.expectLength);
        EXPECT_FALSE(seen.hasHeader("Expect"));
        EXPECT_FALSE(seen.hasHeader("User-Agent"));
        EXPECT_EQ(seen.header("Content-Type"), c.contentType);
        EXPECT_LE(seen.headerCount("Content-Type"), 1u);
    }

    HttpRequest head = directGet(server.url("/h"));
    head.method = "HEAD";
    auto res = client.perform(head);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
}

TEST_P(HttpClientPaths, FollowsRedirectsByTheUsualRules) {
    // /r/<status>/<n>: answers <status> n times along a chain, then 200 with
    // the method and body that reached the end.
    HttpTestServer server([](const TestHttpRequest& r) {
        TestHttpReply reply;
        if (r.target.starts_with("/r/")) {
            int status = std::stoi(r.target.substr(3, 3));
            int n = std::stoi(r.target.substr(7));
            reply.status = status;
            reply.headers = {{"Location", n > 1 ? "/r/" + std::to_string(status) + "/" + std::to_string(n - 1) : "/end"}};
            reply.body = "redirect body";
            return reply;
        }
        reply.body = r.method + " " + r.body + " ct=" + r.header("Content-Type") + " auth=" + r.header("Authorization");
        return reply;
    });
    HttpClient client(GetParam());
    struct Case {
        std::string path;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"/r/302/1", "GET  ct= auth=secret"},
        {"/r/301/2", "GET  ct= auth=secret"},
        {"/r/303/1", "GET  ct= auth=secret"},
        {"/r/307/1", "POST data ct=text/plain auth=secret"},
        {"/r/308/10", "POST data ct=text/plain auth=secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpRequest req = directGet(server.url(c.path));
        req.method = "POST";
        req.body = "data";
        req.headers = {{"Content-Type", "text/plain"}, {"Authorization", "secret"}};
        auto res = client.perform(req);
        ASSERT_TRUE(res) << res.error().text();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, c.result);
        EXPECT_EQ(server.requests().back().target, "/end");
    }

    HttpRequest tooMany = directGet(server.url("/r/302/11"));
    auto res = client.perform(tooMany);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "GET " + server.url("/r/302/11") + ": stopped after 10 redirects");

    // A hop to another host name drops the credentials.
    HttpTestServer other([&](const TestHttpRequest& r) {
        TestHttpReply reply;
        reply.status = 302;
        reply.headers = {{"Location", "http://localhost:" + std::to_string(server.port()) + "/end"}};
        (void)r;
        return reply;
    });
    HttpRequest away = directGet(other.url("/x"));
    away.headers = {{"Authorization", "secret"}, {"X-Keep", "1"}};
    res = client.perform(away);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "GET  ct= auth=");
    EXPECT_EQ(server.requests().back().header("X-Keep"), "1");
}

TEST_P(HttpClientPaths, KeepsAtMostTheBodyCapAndStopsReading) {
    HttpTestServer server([](const TestHttpRequest& r) {
        TestHttpReply reply;
        reply.body = std::string(70000, 'b');
        if (r.target == "/endless") {
            // Announces far more than it sends, then goes quiet: only a
            // client that stops at the cap finishes before its time limit.
            reply.contentLength = 10'000'000;
            reply.stallAfterBody = true;
        }
        return reply;
    });
    HttpClient client(GetParam());
    for (std::string path : {"/full", "/endless"}) {
        SCOPED_TRACE(path);
        HttpRequest req = directGet(server.url(path));
        req.maxBody = 65536;
        req.timeout = 20s;
        auto res = client.perform(req);
        ASSERT_TRUE(res) << res.error().text();
        EXPECT_EQ(res->body, std::string(65536, 'b'));
        EXPECT_TRUE(res->bodyTruncated);
        EXPECT_FALSE(res->bodyError);
    }
    HttpRequest exact = directGet(server.url("/full"));
    exact.maxBody = 70000;
    auto res = client.perform(exact);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.size(), 70000u);
    EXPECT_FALSE(res->bodyTruncated);
}

TEST_P(HttpClientPaths, TimeLimitCoversTheWholeExchange) {
    HttpTestServer server([](const TestHttpRequest& r) {
        TestHttpReply reply;
        if (r.target == "/slow") {
            reply.delayBeforeHeaders = 5s;
        } else {
            reply.body = "0123456789";
            reply.contentLength = 100;
            reply.stallAfterBody = true;
        }
        return reply;
    });
    HttpClient client(GetParam());
    HttpRequest slow = directGet(server.url("/slow"));
    slow.timeout = 200ms;
    auto res = client.perform(slow);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "GET " + server.url("/slow") + ": timed out after 200ms");

    // The answer arrived, its body did not finish: the response is kept with
    // what was read and the failure beside it.
    HttpRequest partial = directGet(server.url("/partial"));
    partial.timeout = 300ms;
    res = client.perform(partial);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "0123456789");
    ASSERT_TRUE(res->bodyError);
    EXPECT_TRUE(res->bodyError->contains("timed out after 300ms"));
}

TEST_P(HttpClientPaths, RefusedAndMalformedRequests) {
    HttpClient client(GetParam());
    std::string url = "http://127.0.0.1:" + std::to_string(quillfen::testing::unusedLoopbackPort()) + "/";
    auto res = client.perform(directGet(url));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "GET " + url + ": connect: Connection refused");

    struct Case {
        std::string method, url, error;
    };
    const std::vector<Case> bad = {
        {"GE T", "http://127.0.0.1/", "invalid method \"GE T\""},
        {"", "http://127.0.0.1/", "invalid method \"\""},
        {"GET", "ftp://127.0.0.1/", "invalid URL \"ftp://127.0.0.1/\": unsupported scheme \"ftp\""},
        {"GET", "http:///path", "invalid URL \"http:///path\": missing host"},
        {"GET", "http://127.0.0.1/a\nb", "invalid URL \"http://127.0.0.1/a\nb\": control character in URL"},
    };
    for (const auto& c : bad) {
        HttpRequest req = directGet(c.url);
        req.method = c.method;
        auto checked = checkRequest(req);
        ASSERT_FALSE(checked) << c.url;
        EXPECT_EQ(checked.error().text(), c.error);
        auto sent = client.perform(req);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().text(), c.error);
    }
    EXPECT_TRUE(checkRequest(directGet("http://127.0.0.1:1/a b?c=d e")));

    HttpTestServer server([](const TestHttpRequest&) { return TestHttpReply{}; });
    HttpRequest badHeader = directGet(server.url("/"));
    badHeader.headers = {{"X-Bad", "a\r\nInjected: 1"}};
    res = client.perform(badHeader);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "GET " + server.url("/") + ": invalid header field value for \"X-Bad\"");
    EXPECT_EQ(server.requestCount(), 0u);

    // Blanks and non-ASCII bytes in a path are sent percent-encoded.
    res = client.perform(directGet(server.url("/a b/\xC3\xA9?x=1 2")));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(server.requests().back().target, "/a%20b/%C3%A9?x=1%202");
}

// A server whose answers wait until a whole batch of requests is open at
// once, so a batch only completes when all its transfers are in flight
// together.
class BatchServer {
public:
    BatchServer()
        : server_([this](const TestHttpRequest&) {
              std::unique_lock lock(mu_);
              ++arrived_;
              cv_.notify_all();
              cv_.wait_for(lock, 20s, [&] { return arrived_ >= expected_; });
              TestHttpReply reply;
              reply.body = arrived_ >= expected_ ? "together" : "alone";
              return reply;
          }) {}

    // Sends `n` requests at once through `client`; true when every one was
    // answered "together".
    bool batch(HttpClient& client, size_t n) {
        {
            std::lock_guard lock(mu_);
            arrived_ = 0;
            expected_ = n;
        }
        std::vector<std::promise<HttpResult>> outcomes(n);
        for (auto& o : outcomes) client.start(directGet(server_.url("/batch")), [&o](HttpResult r) { o.set_value(std::move(r)); });
        bool together = true;
        for (auto& o : outcomes) {
            HttpResult r = o.get_future().get();
            together = together && r && r->body == "together";
        }
        return together;
    }

    HttpTestServer& server() { return server_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t arrived_ = 0, expected_ = 1;
    HttpTestServer server_;
};

TEST_P(HttpClientPaths, KeepsConnectionsForTheNextTransfers) {
    BatchServer s;
    HttpClient client(GetParam());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.batch(client, 1));
    EXPECT_EQ(s.server().connectionsAccepted(), 1u);  // one after the other: one connection

    ASSERT_TRUE(s.batch(client, 20));
    EXPECT_EQ(s.server().connectionsAccepted(), 20u);  // the kept one and 19 new
    ASSERT_TRUE(s.batch(client, 20));
    EXPECT_EQ(s.server().connectionsAccepted(), 20u);  // all 20 used again
    EXPECT_EQ(s.server().connectionsClosed(), 0u);
}

TEST_P(HttpClientPaths, ABurstOfManyTransfersIsInFlightAtOnce) {
    // More parallel transfers than the client keeps connections for: all
    // reach the server together; the connections beyond those kept are
    // closed after use.
    constexpr size_t kBurst = 400;
    BatchServer s;
    HttpClient client(GetParam());
    ASSERT_TRUE(s.batch(client, kBurst));
    EXPECT_EQ(s.server().connectionsAccepted(), kBurst);
    EXPECT_TRUE(s.server().waitForClosed(kBurst - 256));
    EXPECT_LE(s.server().connectionsClosed(), kBurst - 200);

    // The kept ones serve the next batch.
    ASSERT_TRUE(s.batch(client, 100));
    EXPECT_EQ(s.server().connectionsAccepted(), kBurst);
}

TEST_P(HttpClientPaths, CancelsATransferInFlight) {
    HttpTestServer server([](const TestHttpRequest&) {
        TestHttpReply reply;
        reply.neverAnswer = true;
        return reply;
    });
    HttpClient client(GetParam());
    std::promise<HttpResult> outcome;
    auto transfer = client.start(directGet(server.url("/hang")), [&](HttpResult r) { outcome.set_value(std::move(r)); });
    ASSERT_TRUE(server.waitForRequests(1));
    transfer->cancel();
    HttpResult r = outcome.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "GET " + server.url("/hang") + ": cancelled");
    EXPECT_TRUE(server.waitForClosed(1));  // the connection was dropped
    transfer->cancel();                    // again: nothing happens

    // A blocking caller is cancelled through its stop token.
    StopSource stop;
    std::thread canceller([&] {
        server.waitForRequests(2);
        stop.requestStop();
    });
    r = client.perform(directGet(server.url("/hang2")), stop.token());
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().contains("cancelled"));
}

// A server on plain sockets that hands each accepted connection, in turn,
// to `serve` with its number (0, 1, ...) after reading the request head.
class ScriptedServer {
public:
    using Serve = std::function<void(quillfen::testing::SocketHandle fd, int connection)>;
    explicit ScriptedServer(Serve serve) : serve_(std::move(serve)) {
        using namespace quillfen::testing;
        fd_ = listenLoopback(port_);
        thread_ = std::thread([this] {
            for (int n = 0;; ++n) {
                SocketHandle c = acceptConnection(fd_);
                if (c == kNoSocket) return;
                accepted_.fetch_add(1);
                std::string buf;
                size_t pos = 0;
                if (recvUntil(c, buf, "\r\n\r\n", pos)) serve_(c, n);
                shutdownBoth(c);
                closeSocket(c);
                closed_.fetch_add(1);
            }
        });
    }
    ~ScriptedServer() {
        using namespace quillfen::testing;
        interruptSocket(fd_);
        thread_.join();
        if (!kInterruptCloses) closeSocket(fd_);
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
    int accepted() const { return accepted_.load(); }
    // Connections this server has closed.
    int closed() const { return closed_.load(); }

private:
    Serve serve_;
    quillfen::testing::SocketHandle fd_ = quillfen::testing::kNoSocket;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

TEST_P(HttpClientPaths, AKeptConnectionTheServerHasClosedIsReplacedByANewOne) {
    // Each connection answers one request as if it were kept open, then
    // closes: the client keeps the first for the next transfer and finds it
    // gone only when it sends on it.
    ScriptedServer server([](quillfen::testing::SocketHandle fd, int n) {
        std::string body = "answer " + std::to_string(n);
        quillfen::testing::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    HttpClient client(GetParam());
    auto first = client.perform(directGet(server.url("/1")));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->body, "answer 0");
    ASSERT_TRUE(quillfen::testing::waitUntil([&] { return server.closed() == 1; }, 10s));
    auto second = client.perform(directGet(server.url("/2")));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->body, "answer 1");
    EXPECT_EQ(server.accepted(), 2);
}

TEST_P(HttpClientPaths, InterimAnswersAreSkippedAndMalformedAnswersFail) {
    ScriptedServer server([](quillfen::testing::SocketHandle fd, int n) {
        if (n == 0)
            quillfen::testing::sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                           "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok");
        else if (n == 1)
            quillfen::testing::sendAll(fd, "HTTP/1.1 OK fine\r\nContent-Length: 0\r\n\r\n");
    });
    HttpClient client(GetParam());
    auto res = client.perform(directGet(server.url("/interim")));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    std::vector<Header> expected = {{"X-Final", "1"}, {"Content-Length", "2"}};
    EXPECT_EQ(res->headers, expected);

    res = client.perform(directGet(server.url("/broken")));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().text().starts_with("GET " + server.url("/broken") + ": ")) << res.error().text();

    // The server hangs up on the third without a word.
    res = client.perform(directGet(server.url("/nothing")));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "GET " + server.url("/nothing") + ": Empty reply from server");
}

TEST_P(HttpClientPaths, DestroyingTheClientCancelsItsTransfers) {
    HttpTestServer server([](const TestHttpRequest&) {
        TestHttpReply reply;
        reply.neverAnswer = true;
        return reply;
    });
    std::promise<HttpResult> outcome;
    {
        HttpClient client(GetParam());
        client.start(directGet(server.url("/hang")), [&](HttpResult r) { outcome.set_value(std::move(r)); });
        ASSERT_TRUE(server.waitForRequests(1));
    }
    HttpResult r = outcome.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().contains("cancelled"));
}

TEST(HttpClient, TakesTheProxyFromItsSettings) {
    // The test server plays the proxy: a request sent through it carries the
    // absolute URL on its request line.
    HttpTestServer proxy([](const TestHttpRequest& r) {
        TestHttpReply reply;
        reply.body = "via proxy " + r.target;
        return reply;
    });
    HttpClient client;
    std::string target = "http://127.0.0.1:" + std::to_string(quillfen::testing::unusedLoopbackPort()) + "/x";

    HttpRequest req = directGet(target);
    req.proxy->httpProxy = proxy.url("");
    req.proxy->directLoopback = false;
    auto res = client.perform(req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "via proxy " + target);

    req.proxy->noProxy = "example.com, 127.0.0.1";
    res = client.perform(req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().contains("Connection refused")) << res.error().text();

    req.proxy->noProxy.clear();
    req.proxy->directLoopback = true;  // the default: this machine is reached directly
    res = client.perform(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(proxy.requestCount(), 1u);
}

// --- awaiting from coroutines ---------------------------------------------

using namespace boost::asio::experimental::awaitable_operators;

// Answers at once, except "/hang", which it never answers.
TestHttpReply answerUnlessHang(const TestHttpRequest& r) {
    TestHttpReply reply;
    if (r.target == "/hang") reply.neverAnswer = true;
    return reply;
}

// Counts its own destruction: a coroutine frame holding it went away.
struct Marker {
    std::atomic<int>* count;
    ~Marker() { ++*count; }
};

// The awaiting tests run with a client of its own thread and with the client
// of the coroutine's own loop.
class AwaitedHttpClient : public ::testing::TestWithParam<bool> {
protected:
    HttpClient& clientFor(asio::io_context& io) { return GetParam() ? HttpClient::of(io) : ownThread_; }

private:
    HttpClient ownThread_;
};

INSTANTIATE_TEST_SUITE_P(Clients, AwaitedHttpClient, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnTheRunsLoop" : "OnItsOwnThread"; });

TEST_P(AwaitedHttpClient, ResumesTheCoroutineWithTheOutcome) {
    HttpTestServer server([](const TestHttpRequest& r) {
        TestHttpReply reply;
        reply.body = r.body;
        return reply;
    });
    asio::io_context io;
    HttpClient& client = clientFor(io);
    std::vector<std::string> bodies;
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                HttpRequest req = directGet(server.url("/echo"));
                req.method = "POST";
                req.body = "n" + std::to_string(i);
                auto res = co_await send(client, req);
                bodies.push_back(res ? res->body : res.error().text());
            },
            asio::detached);
    }
    io.run();  // returns once every transfer has completed: they count as work
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
}

TEST_P(AwaitedHttpClient, FollowsTheCoroutinesCancellation) {
    HttpTestServer server([](const TestHttpRequest&) {
        TestHttpReply reply;
        reply.neverAnswer = true;
        return reply;
    });
    asio::io_context io;
    HttpClient& client = clientFor(io);
    std::optional<std::string> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, 100ms);
            auto which = co_await (send(client, directGet(server.url("/hang"))) || timer.async_wait(asio::use_awaitable));
            if (which.index() == 0) {
                auto& res = std::get<0>(which);
                outcome = res ? std::string("answered") : res.error().text();
            } else {
                outcome = "timer";
            }
        },
        asio::detached);
    io.run();
    // The timer won; the transfer was cancelled and the connection dropped.
    EXPECT_EQ(outcome, "timer");
    EXPECT_TRUE(server.waitForClosed(1));
}

TEST(HttpClientAwait, NoCompletionReachesAFinishedRun) {
    HttpTestServer server(answerUnlessHang);
    HttpClient client;
    std::atomic<int> resumed{0};
    std::atomic<int> destroyed{0};
    {
        asio::io_context io;
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    Marker m{&destroyed};
                    auto res = co_await send(client, directGet(server.url("/hang")));
                    ++resumed;
                },
                asio::detached);
        }
        // Run until the three requests are at the server, then drop the run.
        while (server.requestCount() < 3) io.run_for(10ms);
    }
    EXPECT_EQ(destroyed.load(), 3);  // the coroutine frames are gone...
    EXPECT_EQ(resumed.load(), 0);    // ...without ever being resumed
    EXPECT_TRUE(server.waitForClosed(3));  // and the transfers were cancelled

    // A stopped context keeps the completion queued; it never runs there.
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto res = co_await send(client, directGet(server.url("/quick")));
                ++resumed;
            },
            asio::detached);
        io.run_one();  // starts the coroutine and the transfer
        io.stop();
        ASSERT_TRUE(server.waitForRequests(4));
        std::this_thread::sleep_for(50ms);  // let the answer reach the client's thread
    }
    EXPECT_EQ(resumed.load(), 0);

    // The client is still fine for other runs.
    auto res = client.perform(directGet(server.url("/quick")));
    EXPECT_TRUE(res);
}


// --- the client of a run's own loop ----------------------------------------

TestHttpReply echoBody(const TestHttpRequest& r) {
    TestHttpReply reply;
    reply.body = "re: " + r.body;
    return reply;
}

TEST(HttpClientOnALoop, WorksOnlyOnTheLoopAndLeavesNoWorkBehind) {
    HttpTestServer server(echoBody);
    asio::io_context io;
    HttpClient& client = HttpClient::of(io);
    EXPECT_EQ(client.loop(), &io);
    EXPECT_EQ(&HttpClient::of(io), &client);  // one per loop
    EXPECT_EQ(HttpClient().loop(), nullptr);

    std::vector<std::string> bodies;
    std::vector<std::thread::id> resumedOn;
    auto sendThree = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            HttpRequest req = directGet(server.url("/echo"));
            req.method = "POST";
            req.body = "n" + std::to_string(i);
            auto res = co_await send(client, req);
            bodies.push_back(res ? res->body : res.error().text());
            resumedOn.push_back(std::this_thread::get_id());
        }
    };
    asio::co_spawn(io, sendThree(), asio::detached);
    // Nothing happens while the loop does not run: no thread of the client's
    // own does the work.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requestCount(), 0u);

    // run() returns once the transfers are done: neither the kept connection
    // nor libcurl's timer keeps the loop busy afterwards.
    io.run();
    EXPECT_EQ(bodies, (std::vector<std::string>{"re: n0", "re: n1", "re: n2"}));
    for (auto id : resumedOn) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(server.connectionsAccepted(), 1u);  // one after the other: one kept connection
    EXPECT_EQ(server.connectionsClosed(), 0u);

    // The kept connection serves the loop's next run.
    io.restart();
    asio::co_spawn(io, sendThree(), asio::detached);
    io.run();
    EXPECT_EQ(bodies.size(), 6u);
    EXPECT_EQ(bodies.back(), "re: n2");
    EXPECT_EQ(server.connectionsAccepted(), 1u);
}

// A transfer started on the loop's own thread begins there and then: on a
// kept connection its request is written before the caller gives the loop
// back (a delivery's request goes out ahead of the work the delivery queued
// on the loop, such as the write of its event line), and a request that
// cannot go out completes before `start` returns. Its completion still runs
// exactly once.
TEST(HttpClientOnALoop, ATransferStartedOnTheLoopBeginsAtOnce) {
    HttpTestServer server(echoBody);
    asio::io_context io;
    HttpClient& client = HttpClient::of(io);
    // A first transfer leaves a kept connection behind.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await send(client, directGet(server.url("/first"))); },
        asio::detached);
    io.run();
    io.restart();
    ASSERT_EQ(server.requestCount(), 1u);

    bool arrivedInTheSameTurn = false;
    bool refusedBeforeStartReturned = false;
    std::vector<std::string> outcomes;
    asio::post(io, [&] {
        HttpRequest req = directGet(server.url("/second"));
        req.method = "POST";
        req.body = "two";
        client.start(req, [&](HttpResult r) { outcomes.push_back(r ? r->body : r.error().text()); });
        // The loop does not turn while this handler waits.
        arrivedInTheSameTurn = quillfen::testing::waitUntil([&] { return server.requestCount() == 2; }, 10s);

        HttpRequest bad = directGet(server.url("/third"));
        bad.method = "GE T";
        client.start(bad, [&](HttpResult r) { outcomes.push_back(r ? r->body : r.error().text()); });
        refusedBeforeStartReturned = outcomes.size() == 1;
    });
    io.run();
    EXPECT_TRUE(arrivedInTheSameTurn);
    EXPECT_TRUE(refusedBeforeStartReturned);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"invalid method \"GE T\"", "re: two"}));
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.connectionsAccepted(), 1u);
}

// Started on the loop's thread, a request that finds its kept connection
// closed by the server goes once more on a new connection: the server gets
// it once, and its answer comes back once.
TEST(HttpClientOnALoop, AKeptConnectionTheServerClosedIsReplacedForATransferStartedOnTheLoop) {
    ScriptedServer server([](quillfen::testing::SocketHandle fd, int n) {
        std::string body = "answer " + std::to_string(n);
        quillfen::testing::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    asio::io_context io;
    HttpClient& client = HttpClient::of(io);
    std::vector<std::string> bodies;
    auto sendOne = [&](std::string path) -> asio::awaitable<void> {
        auto res = co_await send(client, directGet(server.url(path)));
        bodies.push_back(res ? res->body : res.error().text());
    };
    asio::co_spawn(io, sendOne("/1"), asio::detached);
    io.run();
    io.restart();
    ASSERT_TRUE(quillfen::testing::waitUntil([&] { return server.closed() == 1; }, 10s));
    asio::co_spawn(io, sendOne("/2"), asio::detached);
    io.run();
    EXPECT_EQ(bodies, (std::vector<std::string>{"answer 0", "answer 1"}));
    EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpClientOnALoop, NoCompletionReachesAFinishedRun) {
    HttpTestServer server(answerUnlessHang);
    std::atomic<int> resumed{0};
    std::atomic<int> destroyed{0};
    {
        asio::io_context io;
        // One answered transfer first, so the loop also has a kept connection
        // to close when it goes.
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { (void)co_await send(HttpClient::of(io), directGet(server.url("/quick"))); },
            asio::detached);
        io.run();
        io.restart();
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    Marker m{&destroyed};
                    auto res = co_await send(HttpClient::of(io), directGet(server.url("/hang")));
                    ++resumed;
                },
                asio::detached);
        }
        while (server.requestCount() < 4) io.run_for(10ms);
    }
    EXPECT_EQ(destroyed.load(), 3);  // the coroutine frames are gone...
    EXPECT_EQ(resumed.load(), 0);    // ...without ever being resumed
    EXPECT_TRUE(server.waitForClosed(server.connectionsAccepted()));  // and every connection is closed
}

}  // namespace
}  // namespace quillfen::daemon::net
