// WebSocket dial and connection against real servers on 127.0.0.1.
#include "daemon/net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <map>

#include "tests/support/connect_proxy.hpp"
#include "tests/support/loopback_sockets.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/ws_test_server.hpp"

namespace quillfen::daemon::net {
namespace {

using namespace std::chrono_literals;
using quillfen::testing::ConnectProxy;
using quillfen::testing::TestPki;
using quillfen::testing::WsPeer;
using quillfen::testing::WsTestServer;
namespace asio = boost::asio;
using Conn = std::shared_ptr<WsConnection>;

// Runs `body` as a coroutine on a fresh io_context until everything on it is
// done; failures inside are reported through EXPECT_*.
template <class Body>
void runOnContext(Body body) {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body();
            finished = true;
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_TRUE(finished);
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

WsDialOptions direct(std::chrono::milliseconds limit = 10s) {
    WsDialOptions o;
    o.timeout = limit;
    o.proxy = ProxySettings{};
    return o;
}

// A server that echoes every message with its kind until the client leaves.
void echo(WsPeer& peer) {
    while (auto m = peer.read()) {
        bool ok = peer.lastWasText() ? peer.sendText(*m) : peer.sendBinary(*m);
        if (!ok) return;
    }
}

TEST(WebSocketDial, SendsHeadersAsGivenAndExchangesMessages) {
    WsTestServer server(echo);
    std::vector<WsMessage> got;
    runOnContext([&]() -> asio::awaitable<void> {
        WsDialOptions o = direct();
        o.headers = {{"X-Daemon-Name", "desk"}, {"X-Daemon-Hostname", ""}, {"X-Daemon-Os", "linux/amd64"}, {"X-Daemon-Version", "1/x"}};
        auto conn = co_await dialWebSocket(server.url("/v1/tunnel/connect?endpoints=a%20b"), o);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
        if (!conn) co_return;
        EXPECT_TRUE(co_await (*conn)->writeText("{\"type\":\"auth\"}\n"));
        EXPECT_TRUE(co_await (*conn)->writeBinary(std::string("\x00\x01\xff", 3)));
        for (int i = 0; i < 2; ++i) {
            auto m = co_await (*conn)->read();
            if (m) got.push_back(*m);
        }
        (*conn)->close();
    });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].text);
    EXPECT_EQ(got[0].data, "{\"type\":\"auth\"}\n");
    EXPECT_FALSE(got[1].text);
    EXPECT_EQ(got[1].data, std::string("\x00\x01\xff", 3));

    ASSERT_EQ(server.handshakes().size(), 1u);
    auto hs = server.handshakes()[0];
    EXPECT_EQ(hs.target, "/v1/tunnel/connect?endpoints=a%20b");
    std::map<std::string, std::string> headers(hs.headers.begin(), hs.headers.end());
    EXPECT_EQ(headers["X-Daemon-Os"], "linux/amd64");  // spelled exactly as given
    EXPECT_EQ(headers["X-Daemon-Name"], "desk");
    EXPECT_TRUE(headers.count("X-Daemon-Hostname"));
    EXPECT_EQ(headers["X-Daemon-Version"], "1/x");
    EXPECT_EQ(hs.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(hs.hasHeader("Sec-WebSocket-Extensions"));  // no compression
    EXPECT_FALSE(hs.hasHeader("Sec-WebSocket-Protocol"));
    EXPECT_FALSE(hs.hasHeader("User-Agent"));
    EXPECT_FALSE(hs.hasHeader("Authorization"));
}

TEST(WebSocketDial, WssVerifiesTheServer) {
    TestPki pki;
    TestPki otherName({"DNS:elsewhere.test"});
    struct Case {
        const char* name;
        std::string url;
        std::string caFile;
        const TestPki* serverPki;
        std::string error;  // empty: the dial succeeds
        std::string sni;
    };
    WsTestServer good(echo, {.certFile = pki.certFile(), .keyFile = pki.keyFile()});
    WsTestServer wrongName(echo, {.certFile = otherName.certFile(), .keyFile = otherName.keyFile()});
    const std::string goodPort = std::to_string(good.port());
    const std::vector<Case> cases = {
        {"host name", "wss://localhost:" + goodPort + "/t", pki.caFile(), &pki, "", "localhost"},
        {"IP address", "wss://127.0.0.1:" + goodPort + "/t", pki.caFile(), &pki, "", ""},
        {"system trust store", "wss://localhost:" + goodPort + "/t", "", &pki, "tls handshake: certificate verify failed", "localhost"},
        {"wrong host name", wrongName.url("/t"), otherName.caFile(), &otherName, "tls handshake: certificate verify failed", "localhost"},
        {"missing CA file", "wss://localhost:" + goodPort + "/t", pki.dir() + "/none.pem", &pki, "tls: cannot load", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string outcome;
        runOnContext([&]() -> asio::awaitable<void> {
            WsDialOptions o = direct();
            o.caFile = c.caFile;
            auto conn = co_await dialWebSocket(c.url, o);
            if (!conn) {
                outcome = conn.error().text();
                co_return;
            }
            co_await (*conn)->writeText("ping over tls");
            auto m = co_await (*conn)->read();
            outcome = m ? "" : m.error().text();
            if (m) {
                EXPECT_EQ(m->data, "ping over tls");
            }
            (*conn)->close();
        });
        if (c.error.empty()) {
            EXPECT_EQ(outcome, "");
        } else {
            EXPECT_TRUE(outcome.starts_with(c.error)) << outcome;
        }
    }
    // Server names went out for host names only.
    std::vector<std::string> sni = good.serverNames();
    ASSERT_GE(sni.size(), 3u);
    EXPECT_EQ(sni[0], "localhost");
    EXPECT_EQ(sni[1], "");
}

TEST(WebSocketDial, Failures) {
    WsTestServer refusing(echo, {.refuseWith = 403});
    WsTestServer silent(echo, {.silent = true});
    TestPki pki;
    WsTestServer silentTls(echo, {.certFile = pki.certFile(), .keyFile = pki.keyFile(), .silent = true});
    const std::string closed = "ws://127.0.0.1:" + std::to_string(quillfen::testing::unusedLoopbackPort()) + "/";
    struct Case {
        std::string url;
        std::chrono::milliseconds limit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {refusing.url("/v1/tunnel/connect"), 10s, "upgrade refused: HTTP 403 Forbidden"},
        {silent.url("/"), 300ms, "i/o timeout"},
        {silentTls.url("/"), 300ms, "i/o timeout"},
        {closed, 10s, "connect " + closed.substr(5, closed.size() - 6) + ": Connection refused"},
        {"wss:///v1/tunnel/connect", 10s, "invalid URL \"wss:///v1/tunnel/connect\": missing host"},
        {"https://127.0.0.1/", 10s, "invalid URL \"https://127.0.0.1/\": unsupported scheme \"https\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string outcome;
        runOnContext([&]() -> asio::awaitable<void> {
            WsDialOptions o = direct(c.limit);
            o.caFile = pki.caFile();
            auto conn = co_await dialWebSocket(c.url, o);
            outcome = conn ? "connected" : conn.error().text();
        });
        EXPECT_EQ(outcome, c.error);
    }
    EXPECT_EQ(refusing.handshakes().size(), 1u);
}

TEST(WebSocketConnection, ReadDeadlineFailsThePendingRead) {
    WsTestServer server([](WsPeer& peer) { peer.read(); });  // waits, sends nothing
    std::vector<std::string> errors;
    runOnContext([&]() -> asio::awaitable<void> {
        auto conn = co_await dialWebSocket(server.url(), direct());
        if (!conn) co_return;
        Conn c = *conn;
        c->setReadDeadline(WsConnection::Clock::now() + 150ms);
        auto m = co_await c->read();
        errors.push_back(m ? "message" : m.error().text());
        m = co_await c->read();  // a timed-out connection stays failed
        errors.push_back(m ? "message" : m.error().text());
        auto w = co_await c->writeText("late");
        errors.push_back(w ? "written" : w.error().text());
        c->close();
    });
    EXPECT_EQ(errors, (std::vector<std::string>{"i/o timeout", "i/o timeout", "connection closed"}));
}

TEST(WebSocketConnection, DeadlineCanBeMovedWhileAReadIsPending) {
    WsTestServer server([](WsPeer& peer) { peer.read(); });
    std::string outcome;
    runOnContext([&]() -> asio::awaitable<void> {
        auto conn = co_await dialWebSocket(server.url(), direct());
        if (!conn) co_return;
        Conn c = *conn;
        c->setReadDeadline(WsConnection::Clock::now() + 1h);
        // Another task pulls the deadline in while the read waits.
        // The executor is taken first: GCC 12 mishandles a temporary lambda
        // in the same expression as a co_await.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [c]() -> asio::awaitable<void> {
                co_await sleepFor(20ms);
                c->setReadDeadline(WsConnection::Clock::now());
            },
            asio::detached);
        auto m = co_await c->read();
        outcome = m ? "message" : m.error().text();
        c->close();
    });
    EXPECT_EQ(outcome, "i/o timeout");
}

TEST(WebSocketConnection, PongsMoveTheDeadline) {
    WsTestServer server([](WsPeer& peer) { peer.read(); });  // answers pings while reading
    int pongs = 0;
    bool pingingDone = false;
    bool failedAfterPinging = false;
    std::string outcome;
    runOnContext([&]() -> asio::awaitable<void> {
        auto conn = co_await dialWebSocket(server.url(), direct());
        if (!conn) co_return;
        Conn c = *conn;
        const auto window = 600ms;
        c->setPongHandler([&, c](std::string_view payload) {
            EXPECT_EQ(payload, "keep");
            ++pongs;
            c->setReadDeadline(WsConnection::Clock::now() + window);
        });
        c->setReadDeadline(WsConnection::Clock::now() + window);
        // The executor is taken first: GCC 12 mishandles a temporary lambda
        // in the same expression as a co_await.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&, c]() -> asio::awaitable<void> {
                // Pings for well over the window; without pongs moving the
                // deadline the read would fail while this still runs.
                for (int i = 0; i < 12; ++i) {
                    auto s = co_await c->ping("keep", 10s);
                    EXPECT_TRUE(s) << (s ? "" : s.error().text());
                    co_await sleepFor(100ms);
                }
                pingingDone = true;
            },
            asio::detached);
        auto m = co_await c->read();
        failedAfterPinging = pingingDone;
        outcome = m ? "message" : m.error().text();
        c->close();
    });
    EXPECT_EQ(outcome, "i/o timeout");
    EXPECT_TRUE(failedAfterPinging);
    EXPECT_GE(pongs, 10);
}

TEST(WebSocketConnection, ClosingHandshakeFromTheServer) {
    struct Case {
        uint16_t code;
        std::string reason;
        std::string error;
    };
    const std::vector<Case> cases = {
        {1008, "auth_failed", "websocket: close 1008 (policy violation): auth_failed"},
        {1000, "", "websocket: close 1000 (normal)"},
        {4001, "custom", "websocket: close 4001: custom"},
    };
    for (const auto& c : cases) {
        std::atomic<bool> answered{false};
        WsTestServer server([&](WsPeer& peer) { answered = peer.close(c.code, c.reason); });
        std::string outcome;
        runOnContext([&]() -> asio::awaitable<void> {
            auto conn = co_await dialWebSocket(server.url(), direct());
            if (!conn) co_return;
            auto m = co_await (*conn)->read();
            outcome = m ? "message" : m.error().text();
            m = co_await (*conn)->read();
            EXPECT_EQ(m ? "message" : m.error().text(), outcome);
            (*conn)->close();
        });
        EXPECT_EQ(outcome, c.error);
        EXPECT_TRUE(server.waitForEnded(1));
        EXPECT_TRUE(answered.load());  // the client answered with a close frame
    }

    WsTestServer dropping([](WsPeer& peer) { peer.drop(); });
    std::string outcome;
    runOnContext([&]() -> asio::awaitable<void> {
        auto conn = co_await dialWebSocket(dropping.url(), direct());
        if (!conn) co_return;
        auto m = co_await (*conn)->read();
        outcome = m ? "message" : m.error().text();
    });
    EXPECT_EQ(outcome, "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(WebSocketConnection, AnswersServerPingsWhileReading) {
    std::atomic<size_t> pongs{0};
    WsTestServer server([&](WsPeer& peer) {
        peer.ping("are you there");
        peer.sendText("after ping");
        peer.read();  // the client's "done"; its pong arrives before it
        pongs = peer.pongsReceived();
    });
    runOnContext([&]() -> asio::awaitable<void> {
        auto conn = co_await dialWebSocket(server.url(), direct());
        if (!conn) co_return;
        auto m = co_await (*conn)->read();
        EXPECT_TRUE(m && m->data == "after ping");
        co_await (*conn)->writeText("done");
        server.waitForEnded(1);
        (*conn)->close();
    });
    EXPECT_EQ(pongs.load(), 1u);
}

TEST(WebSocketConnection, CloseEndsThePendingReadAndLaterWrites) {
    WsTestServer server([](WsPeer& peer) { peer.read(); });
    std::vector<std::string> outcomes;
    runOnContext([&]() -> asio::awaitable<void> {
        auto conn = co_await dialWebSocket(server.url(), direct());
        if (!conn) co_return;
        Conn c = *conn;
        // The executor is taken first: GCC 12 mishandles a temporary lambda
        // in the same expression as a co_await.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [c]() -> asio::awaitable<void> {
                co_await sleepFor(20ms);
                c->close();
                c->close();  // twice is fine
            },
            asio::detached);
        auto m = co_await c->read();
        outcomes.push_back(m ? "message" : m.error().text());
        auto w = co_await c->writeText("after close");
        outcomes.push_back(w ? "written" : w.error().text());
        auto p = co_await c->ping("", 1s);
        outcomes.push_back(p ? "pinged" : p.error().text());
        EXPECT_TRUE(c->isClosed());
    });
    EXPECT_EQ(outcomes, (std::vector<std::string>{"connection closed", "connection closed", "connection closed"}));
}

TEST(WebSocketConnection, ConcurrentWritersEachLearnTheirOwnOutcome) {
    constexpr int writers = 8, perWriter = 40;
    std::vector<std::string> received;
    std::mutex receivedMu;
    WsTestServer server([&](WsPeer& peer) {
        while (auto m = peer.read()) {
            std::lock_guard lock(receivedMu);
            received.push_back(*m);
        }
    });
    int ok = 0, failed = 0;
    runOnContext([&]() -> asio::awaitable<void> {
        auto conn = co_await dialWebSocket(server.url(), direct());
        if (!conn) co_return;
        Conn c = *conn;
        auto ex = co_await asio::this_coro::executor;
        int running = writers + 1;
        for (int w = 0; w < writers; ++w) {
            asio::co_spawn(
                ex,
                [&, c, w]() -> asio::awaitable<void> {
                    for (int i = 0; i < perWriter; ++i) {
                        // Sizes from a few bytes to 150 kB, so frames take many
                        // socket writes and would interleave if unserialised.
                        std::string body = std::to_string(w) + ":" + std::to_string(i) + ":" +
                                           std::string(size_t((w * 7919 + i * 104729) % 150000), char('a' + w));
                        auto s = co_await c->writeText(body);
                        s ? ++ok : ++failed;
                    }
                    --running;
                },
                asio::detached);
        }
        asio::co_spawn(
            ex,
            [&, c]() -> asio::awaitable<void> {
                for (int i = 0; i < 20; ++i) {
                    auto s = co_await c->ping("p", 10s);
                    EXPECT_TRUE(s);
                }
                --running;
            },
            asio::detached);
        while (running > 0) co_await sleepFor(5ms);
        // Let the server read everything before the connection goes (a
        // close with the server's pongs unread would reset it).
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(receivedMu);
                if (received.size() == size_t(writers * perWriter)) break;
            }
            co_await sleepFor(5ms);
        }
        // A writer whose frame cannot go out learns it alone.
        c->close();
        auto late = co_await c->writeText("late");
        EXPECT_FALSE(late);
    });
    EXPECT_EQ(ok, writers * perWriter);
    EXPECT_EQ(failed, 0);
    ASSERT_TRUE(server.waitForEnded(1));
    ASSERT_EQ(received.size(), size_t(writers * perWriter));
    std::vector<int> next(writers, 0);
    for (const auto& m : received) {
        size_t a = m.find(':'), b = m.find(':', a + 1);
        int w = std::stoi(m.substr(0, a)), i = std::stoi(m.substr(a + 1, b - a - 1));
        EXPECT_EQ(i, next[size_t(w)]++) << "writer " << w << " out of order";
        std::string filler = m.substr(b + 1);
        EXPECT_EQ(filler, std::string(size_t((w * 7919 + i * 104729) % 150000), char('a' + w)));
    }
}

TEST(WebSocketConnection, PingLimitCoversOnlyThatFrame) {
    // The server never reads: a large message fills the socket buffers and
    // stays in flight, so the ping's turn never comes within its limit.
    WsTestServer server([](WsPeer& peer) { peer.holdOpen(); });
    std::vector<std::string> outcomes;
    runOnContext([&]() -> asio::awaitable<void> {
        auto conn = co_await dialWebSocket(server.url(), direct());
        if (!conn) co_return;
        Conn c = *conn;
        std::string bigOutcome = "pending";
        // The executor is taken first: GCC 12 mishandles a temporary lambda
        // in the same expression as a co_await.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&, c]() -> asio::awaitable<void> {
                auto s = co_await c->writeBinary(std::string(64 << 20, 'x'));
                bigOutcome = s ? "written" : s.error().text();
            },
            asio::detached);
        co_await sleepFor(50ms);
        auto p = co_await c->ping("", 200ms);
        outcomes.push_back(p ? "pinged" : p.error().text());
        outcomes.push_back(bigOutcome);  // the long write is not cut short by the ping's limit
        c->close();
        co_await sleepFor(10ms);
        outcomes.push_back(bigOutcome);
    });
    EXPECT_EQ(outcomes, (std::vector<std::string>{"i/o timeout", "pending", "connection closed"}));
}

TEST(WebSocketConnection, NoLimitOnIncomingMessageSize) {
    const std::string big(20 << 20, 'z');  // above Beast's default 16 MB
    WsTestServer server([&](WsPeer& peer) {
        peer.sendBinary(big);
        peer.read();
    });
    size_t size = 0;
    runOnContext([&]() -> asio::awaitable<void> {
        auto conn = co_await dialWebSocket(server.url(), direct());
        if (!conn) co_return;
        auto m = co_await (*conn)->read();
        EXPECT_TRUE(m) << (m ? "" : m.error().text());
        if (m) size = m->data.size();
        (*conn)->close();
    });
    EXPECT_EQ(size, big.size());
}

TEST(WebSocketProxy, TunnelsThroughConnectAndHonoursNoProxy) {
    ConnectProxy proxy;
    WsTestServer plain(echo);
    TestPki pki;
    WsTestServer tls(echo, {.certFile = pki.certFile(), .keyFile = pki.keyFile()});

    auto roundTrip = [&](const std::string& url, ProxySettings settings) {
        std::string outcome;
        runOnContext([&]() -> asio::awaitable<void> {
            WsDialOptions o = direct();
            o.proxy = settings;
            o.caFile = pki.caFile();
            auto conn = co_await dialWebSocket(url, o);
            if (!conn) {
                outcome = conn.error().text();
                co_return;
            }
            co_await (*conn)->writeText("through");
            auto m = co_await (*conn)->read();
            outcome = m ? m->data : m.error().text();
            (*conn)->close();
        });
        return outcome;
    };

    ProxySettings viaProxy;
    viaProxy.directLoopback = false;
    viaProxy.httpProxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
    viaProxy.httpsProxy = proxy.url();

    EXPECT_EQ(roundTrip(plain.url("/a"), viaProxy), "through");
    EXPECT_EQ(roundTrip(tls.url("/b"), viaProxy), "through");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, "127.0.0.1:" + std::to_string(plain.port()));
    EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
    EXPECT_EQ(seen[1].target, "localhost:" + std::to_string(tls.port()));
    EXPECT_FALSE(seen[1].hasHeader("Proxy-Authorization"));
    EXPECT_EQ(tls.serverNames().back(), "localhost");  // TLS runs end to end inside the tunnel

    ProxySettings skip = viaProxy;
    skip.noProxy = "localhost,127.0.0.1";
    EXPECT_EQ(roundTrip(plain.url("/c"), skip), "through");
    EXPECT_EQ(roundTrip(tls.url("/d"), skip), "through");
    EXPECT_EQ(proxy.requests().size(), 2u);

    ProxySettings loopbackDefault = viaProxy;
    loopbackDefault.directLoopback = true;
    EXPECT_EQ(roundTrip(plain.url("/e"), loopbackDefault), "through");
    EXPECT_EQ(proxy.requests().size(), 2u);

    ConnectProxy refusing(407);
    ProxySettings refused;
    refused.directLoopback = false;
    refused.httpProxy = refusing.url();
    EXPECT_EQ(roundTrip(plain.url("/f"), refused), "proxy CONNECT refused: HTTP 407 Proxy Authentication Required");

    ProxySettings socks = refused;
    socks.httpProxy = "socks5://127.0.0.1:1080";
    EXPECT_EQ(roundTrip(plain.url("/g"), socks), "proxy: unsupported proxy scheme \"socks5\"");
}

}  // namespace
}  // namespace quillfen::daemon::net
