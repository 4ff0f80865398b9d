// The loopback bridge over real HTTP and WebSocket connections: calls,
// errors and events in the bridge's message format, the harness's tray
// methods, the page with its bridge script, and the refusals that keep
// other pages and other hosts out.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/bridge_script.hpp"
#include "platform/loopback/bridge_server.hpp"
#include "platform/page_assets.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/loopback_sockets.hpp"
#include "tests/support/wait.hpp"
#include "tools/bridge/bridge_app.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using namespace std::chrono_literals;
using quillfen::platform::loopback::BridgeOptions;
using quillfen::platform::loopback::BridgeServer;
using quillfen::relaytest::TunnelClient;

namespace {

class BridgeTest : public quillfen::testing::DesktopFixture {
protected:
    std::unique_ptr<Bindings> bindings;
    std::unique_ptr<BridgeServer> server;

    void SetUp() override {
        makeApp();
        bindings = std::make_unique<Bindings>(bridge::bridgeBindings(*app, tray));
        BridgeOptions opts;
        opts.binding = bindings->binding();
        auto s = BridgeServer::start(std::move(opts));
        ASSERT_TRUE(s) << s.error().text();
        server = std::move(*s);
        app->startup(*server);
        ASSERT_TRUE(tray.waitReady());
    }
    void TearDown() override {
        server->stop();
        DesktopFixture::TearDown();
    }

    std::string bridgeTarget(const std::string& token) { return "/bridge?token=" + token; }

    std::unique_ptr<TunnelClient> connect() {
        auto c = TunnelClient::connect(server->origin(), bridgeTarget(server->token()), {{"Origin", server->origin()}});
        EXPECT_TRUE(c) << c.error().text();
        return c ? std::move(*c) : nullptr;
    }

    // Sends one call and reads until its answer, skipping events.
    json::object call(TunnelClient& c, const std::string& message) {
        auto sent = json::parseObject(message);
        EXPECT_TRUE(sent);
        EXPECT_TRUE(c.send(message));
        for (int i = 0; i < 50; ++i) {
            auto text = c.read(10s);
            if (!text) {
                ADD_FAILURE() << text.error().text();
                return {};
            }
            auto o = json::parseObject(*text);
            if (o && o->contains("id") && (*o)["id"] == (*sent)["id"]) return *o;
        }
        ADD_FAILURE() << "no answer";
        return {};
    }

    json::object readEvent(TunnelClient& c, const std::string& name) {
        for (int i = 0; i < 50; ++i) {
            auto text = c.read(10s);
            if (!text) break;
            auto o = json::parseObject(*text);
            if (o && o->contains("event") && (*o)["event"] == name.c_str()) return *o;
        }
        ADD_FAILURE() << "no event " << name;
        return {};
    }

    // One upgrade request written by hand; the status line of the answer.
    std::string attempt(const std::string& target, const std::string& host, const std::string& origin) {
        int fd = quillfen::testing::connectTo("127.0.0.1", port());
        if (fd < 0) return "connect failed";
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (!origin.empty()) req += "Origin: " + origin + "\r\n";
        req += "\r\n";
        std::string buf;
        size_t pos = 0;
        std::string status;
        if (quillfen::testing::sendAll(fd, req) && quillfen::testing::recvUntil(fd, buf, "\r\n", pos))
            status = buf.substr(0, pos);
        ::close(fd);
        return status;
    }
    uint16_t port() const {
        return static_cast<uint16_t>(std::stoi(server->origin().substr(server->origin().rfind(':') + 1)));
    }

    bool waitConnections(size_t n) {
        return quillfen::testing::waitUntil([&] { return server->connections() == n; }, 5s);
    }
};

TEST_F(BridgeTest, CallsAnswerWithTheirIds) {
    auto c = connect();
    ASSERT_TRUE(c);
    auto answer = call(*c, R"({"id":1,"method":"IsLoggedIn","args":[]})");
    EXPECT_EQ(json::write(answer), R"({"id":1,"result":false})");
    answer = call(*c, R"({"id":2,"method":"StartTunnel","args":[]})");
    EXPECT_EQ(json::write(answer), R"({"id":2,"error":"not logged in"})");
    answer = call(*c, R"({"id":3,"method":"Login","args":[]})");
    EXPECT_EQ(answer["error"], "Login: expected 2 arguments, got 0");
    answer = call(*c, R"({"id":4,"method":"startup","args":[]})");
    EXPECT_EQ(answer["error"], "unknown operation: startup");
}

TEST_F(BridgeTest, EventsReachEveryConnectedPage) {
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(waitConnections(2));
    signIn();
    EXPECT_EQ(json::write(call(*a, R"({"id":1,"method":"StartTunnel","args":[]})")), R"({"id":1,"result":null})");
    ASSERT_TRUE(tunnel.waitActive());
    tunnel.emit(daemon::event::Connected{.DaemonID = "dmn_1"});
    for (auto* c : {a.get(), b.get()}) {
        json::object e = readEvent(*c, "tunnel:connected");
        EXPECT_EQ(e["payload"].as_object()["daemonId"], "dmn_1");
        EXPECT_EQ(e["payload"].as_object()["running"], true);
    }
    EXPECT_EQ(call(*b, R"({"id":9,"method":"StopTunnel"})")["result"], nullptr);
    json::object stopped = readEvent(*a, "tunnel:stopped");
    EXPECT_EQ(stopped["payload"].as_object()["running"], false);
}

TEST_F(BridgeTest, TheHarnessReadsAndClicksTheTray) {
    auto c = connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(json::write(call(*c, R"({"id":1,"method":"HarnessTray","args":[]})")["result"]),
              R"({"icon":"disconnected","tooltip":"Quillfen — disconnected","status":"Disconnected","toggle":"Start tunnel"})");
    signIn();
    EXPECT_EQ(call(*c, R"({"id":2,"method":"HarnessTrayClick","args":["toggle"]})")["result"], nullptr);
    ASSERT_TRUE(tunnel.waitActive());
    EXPECT_EQ(json::write(call(*c, R"({"id":3,"method":"HarnessTray","args":[]})")["result"]),
              R"({"icon":"connecting","tooltip":"Quillfen — connecting…","status":"Connecting…","toggle":"Stop tunnel"})");
    EXPECT_EQ(call(*c, R"({"id":4,"method":"HarnessTrayClick","args":["open"]})")["result"], nullptr);
    EXPECT_EQ(server->windowShows(), 1);
    EXPECT_EQ(call(*c, R"({"id":5,"method":"HarnessTrayClick","args":["other"]})")["error"],
              "HarnessTrayClick: unknown item \"other\" (toggle, open or quit)");
    EXPECT_EQ(call(*c, R"({"id":6,"method":"HarnessTrayClick","args":["quit"]})")["result"], nullptr);
    server->waitForQuit();  // returns: the tray asked the shell to quit
}

TEST_F(BridgeTest, OnlyThePagesOwnOriginWithTheTokenGetsIn) {
    struct Case {
        const char* what;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::string origin = server->origin();
    const std::string token = server->token();
    std::string wrong = token;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    const std::vector<Case> cases = {
        {"no token", "/bridge", {{"Origin", origin}}},
        {"empty token", "/bridge?token=", {{"Origin", origin}}},
        {"wrong token", bridgeTarget(wrong), {{"Origin", origin}}},
        {"longer token", bridgeTarget(token + "x"), {{"Origin", origin}}},
        {"no origin", bridgeTarget(token), {}},
        {"foreign origin", bridgeTarget(token), {{"Origin", "http://evil.example"}}},
        {"other port", bridgeTarget(token), {{"Origin", "http://127.0.0.1:1"}}},
        {"localhost origin", bridgeTarget(token), {{"Origin", "http://localhost" + origin.substr(origin.rfind(':'))}}},
        {"foreign host", bridgeTarget(token), {{"Origin", origin}, {"Host", "evil.example"}}},
    };
    for (const auto& c : cases) {
        auto client = TunnelClient::connect(origin, c.target, c.headers);
        ASSERT_FALSE(client) << c.what;
        EXPECT_NE(client.error().text().find("(403)"), std::string::npos) << c.what << ": " << client.error().text();
    }
    EXPECT_EQ(server->connections(), 0u);
    EXPECT_TRUE(connect());
}

TEST_F(BridgeTest, ThePageCarriesTheBridgeScriptBeforeItsOwnScript) {
    auto home = relaytest::httpRequest(server->origin(), "GET", "/");
    auto bridge = relaytest::httpRequest(server->origin(), "GET", "/bridge");
    EXPECT_EQ(bridge.Status, 426);
    auto post = relaytest::httpRequest(server->origin(), "POST", "/", "x");
    EXPECT_EQ(post.Status, 405);
    auto missing = relaytest::httpRequest(server->origin(), "GET", "/../../etc/passwd");
    EXPECT_EQ(missing.Status, 404);
    auto foreign = relaytest::httpRequest(server->origin(), "GET", "/", {}, {{"Host", "rebind.example:80"}});
    EXPECT_EQ(foreign.Status, 403);

    const platform::PageAsset* page = platform::findPageAsset("/index.html");
    if (!page) {
        EXPECT_EQ(home.Status, 404);
        GTEST_SKIP() << "the page is not built (frontend/dist)";
    }
    ASSERT_EQ(home.Status, 200);
    EXPECT_EQ(home.Headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(home.Headers["cache-control"], "no-store");
    const std::string& html = home.Body;
    size_t bridgeAt = html.find("window.quillfen");
    size_t moduleAt = html.find("type=\"module\"");
    ASSERT_NE(bridgeAt, std::string::npos);
    ASSERT_NE(moduleAt, std::string::npos);
    EXPECT_LT(bridgeAt, moduleAt);
    EXPECT_NE(html.find("\"HarnessTray\""), std::string::npos);
    EXPECT_EQ(html.find(server->token()), std::string::npos);  // the token stays in the address

    for (const auto& asset : platform::pageAssets()) {
        if (asset.path == "/index.html") continue;
        auto got = relaytest::httpRequest(server->origin(), "GET", std::string(asset.path));
        EXPECT_EQ(got.Status, 200) << asset.path;
        EXPECT_EQ(got.Body, asset.bytes) << asset.path;
    }
}

TEST(BridgeScript, InjectionAndAssembly) {
    EXPECT_EQ(platform::injectScript("<html><head><script type=\"module\" src=\"/a.js\"></script></head></html>", "x()"),
              "<html><head><script>x()</script><script type=\"module\" src=\"/a.js\"></script></head></html>");
    EXPECT_EQ(platform::injectScript("<head></head>", "a('</script>')"), "<head><script>a('<\\/script>')</script></head>");
    EXPECT_EQ(platform::injectScript("plain", "x"), "<script>x</script>plain");
    std::string script = platform::bridgeScript("T", {"Status", "Login"});
    EXPECT_NE(script.find("const operations = [\"Status\",\"Login\"];"), std::string::npos);
    EXPECT_NE(script.find("const transport = (T);"), std::string::npos);
}

TEST(BridgeServerStart, RefusesAddressesBeyondLoopback) {
    BridgeOptions opts;
    opts.host = "0.0.0.0";
    auto s = BridgeServer::start(opts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "listen address 0.0.0.0: not a loopback address");
    opts.host = "not-an-address";
    EXPECT_FALSE(BridgeServer::start(opts));
}


// Other pages in the same browser trying the bridge thousands of times: with
// another origin, a rebinding host name, guessed tokens or the page's own
// token replayed from elsewhere. Every one is refused, the real page stays
// connected and keeps working, and the descriptors come back to their level.
TEST_F(BridgeTest, TenThousandBadAttemptsAreRefusedAndThePageKeepsWorking) {
    auto page = TunnelClient::connect(server->origin(), "/bridge?token=" + server->token(),
                                      {{"Origin", server->origin()}});
    ASSERT_TRUE(page) << page.error().text();
    const size_t fdsBefore = quillfen::testing::openDescriptors();

    const std::string origin = server->origin();
    const std::string host = origin.substr(std::string("http://").size());
    const std::string token = server->token();
    struct Kind {
        const char* what;
        std::function<std::string(int i)> target;
        std::string host, origin;
    };
    const std::vector<Kind> kinds = {
        {"another origin with the replayed token", [&](int) { return "/bridge?token=" + token; }, host,
         "http://evil.example"},
        {"a rebinding host name", [&](int) { return "/bridge?token=" + token; },
         "rebind.example:" + std::to_string(port()), "http://rebind.example:" + std::to_string(port())},
        {"a guessed token", [&](int i) { return "/bridge?token=guess" + std::to_string(i); }, host, origin},
        {"a token one character off",
         [&](int i) {
             std::string t = token;
             char& c = t[static_cast<size_t>(i) % t.size()];
             c = c == 'A' ? 'B' : 'A';
             return "/bridge?token=" + t;
         },
         host, origin},
        {"no origin", [&](int) { return "/bridge?token=" + token; }, host, ""},
    };
    constexpr int kAttempts = 10000;
    std::map<std::string, int> refused;
    for (int i = 0; i < kAttempts; ++i) {
        const Kind& k = kinds[static_cast<size_t>(i) % kinds.size()];
        std::string status = attempt(k.target(i), k.host, k.origin);
        if (status.starts_with("HTTP/1.1 403")) ++refused[k.what];
        else ADD_FAILURE() << k.what << " got \"" << status << "\"";
        if (i % 1000 == 999) {
            // The page is served all along.
            auto answer = call(**page, R"({"id":)" + std::to_string(i) + R"(,"method":"IsLoggedIn","args":[]})");
            EXPECT_EQ(json::write(answer), R"({"id":)" + std::to_string(i) + R"(,"result":false})");
        }
    }
    for (const auto& k : kinds) EXPECT_EQ(refused[k.what], kAttempts / static_cast<int>(kinds.size())) << k.what;
    EXPECT_EQ(server->connections(), 1u);
    quillfen::testing::waitUntil([&] { return quillfen::testing::openDescriptors() <= fdsBefore; }, 5s);
    EXPECT_LE(quillfen::testing::openDescriptors(), fdsBefore);
}

}  // namespace
