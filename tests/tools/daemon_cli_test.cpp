#include "tools/daemon/cli.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace quillfen::daemoncli;
using quillfen::testing::TempHome;
using namespace std::chrono_literals;

TEST(DaemonCli, RunDefaultsAndEveryFlag) {
    auto inv = parseArgs({"run"}, "v9");
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->command, Command::Run);
    EXPECT_EQ(inv->config.Host, "localhost");
    EXPECT_EQ(inv->config.Port, 3000);
    EXPECT_EQ(inv->config.Version, "v9");
    EXPECT_EQ(inv->config.ServerURL, "");
    EXPECT_EQ(inv->config.Name, "");
    EXPECT_FALSE(inv->config.ServiceMode);

    inv = parseArgs({"run", "--server", "http://127.0.0.1:8787", "--host=127.0.0.1", "--port", "4000",
                     "--endpoints", "a b", "--name", "box", "--rules", "r.json", "--service-mode"},
                    "v9");
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->config.ServerURL, "http://127.0.0.1:8787");
    EXPECT_EQ(inv->config.Host, "127.0.0.1");
    EXPECT_EQ(inv->config.Port, 4000);
    EXPECT_EQ(inv->config.Endpoints, "a b");
    EXPECT_EQ(inv->config.Name, "box");
    EXPECT_EQ(inv->rulesFile, "r.json");
    EXPECT_TRUE(inv->config.ServiceMode);
}

TEST(DaemonCli, LoginAndLogout) {
    auto inv = parseArgs({"login", "--email", "a@b.c", "--server=http://x"}, "v");
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->command, Command::Login);
    EXPECT_EQ(inv->email, "a@b.c");
    EXPECT_EQ(inv->server, "http://x");
    EXPECT_EQ(parseArgs({"logout"}, "v")->command, Command::Logout);
    EXPECT_EQ(parseArgs({"--help"}, "v")->command, Command::Help);
}

TEST(DaemonCli, UnusableCommandLines) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command given"},
        {{"serve"}, "unknown command: serve"},
        {{"run", "--verbose"}, "unknown argument: --verbose"},
        {{"run", "--port"}, "flag needs an argument: --port"},
        {{"run", "--port", "80a"}, "invalid port: 80a"},
        {{"run", "--port", "99999999999"}, "invalid port: 99999999999"},
        {{"run", "--service-mode=yes"}, "unknown argument: --service-mode=yes"},
        {{"login"}, "login needs --email"},
        {{"login", "--email", "a", "--password", "x"}, "unknown argument: --password"},
        {{"logout", "now"}, "unknown argument: now"},
    };
    for (const auto& [args, want] : cases) {
        auto inv = parseArgs(args, "v");
        ASSERT_FALSE(inv) << want;
        EXPECT_EQ(inv.error().text, want);
    }
}

TEST(DaemonCli, RulesFile) {
    TempHome home;
    std::string good = home.path() + "/rules.json";
    TempHome::writeFile(good, R"([{"id":"r1","name":"Orders","matcher":{"text":"order"},"forwardTo":"localhost:4000","enabled":true}])");
    auto rules = loadRulesFile(good);
    ASSERT_TRUE(rules) << rules.error().text();
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].ForwardTo, "localhost:4000");
    EXPECT_EQ((*rules)[0].Match.Text, "order");

    const std::vector<std::string> bad = {"[{\"id\":", "{}", "[{\"enabled\":\"yes\"}]"};
    for (const auto& text : bad) {
        std::string path = home.path() + "/bad.json";
        TempHome::writeFile(path, text);
        auto r = loadRulesFile(path);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text().rfind("rules file " + path + ": ", 0), 0u) << r.error().text();
    }
    auto missing = loadRulesFile(home.path() + "/none.json");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("none.json"), std::string::npos);
}

TEST(DaemonCli, EventLinesCarryOnlyFieldsThatAreSet) {
    daemon::Event connected;
    connected.Kind = daemon::kind::Connected;
    connected.Name = "box";
    connected.DaemonID = "d1";
    EXPECT_EQ(eventLine(connected), R"({"kind":"connected","name":"box","daemonId":"d1"})");

    daemon::Event delivered;
    delivered.Kind = daemon::kind::Delivered;
    delivered.Method = "POST";
    delivered.Path = "/hook?a=1&b=2";
    delivered.EventID = "ev";
    delivered.StatusCode = 200;
    delivered.DurationMs = 12;
    delivered.EndpointID = "ep";
    delivered.EndpointName = "payments";
    delivered.Transformed = true;
    delivered.Headers = std::make_shared<daemon::HeaderTable>(daemon::HeaderTable{{"X-B", "2"}, {"A", "1"}});
    delivered.Body = "{}";
    // The request (headers, body) is on the "received" line; the outcome
    // lines name the delivery by its event id.
    daemon::Event received = delivered;
    received.Kind = daemon::kind::Received;
    received.StatusCode = 0;
    received.DurationMs = 0;
    EXPECT_EQ(eventLine(received),
              R"({"kind":"received","method":"POST","path":"/hook?a=1\u0026b=2","eventId":"ev",)"
              R"("endpointId":"ep","endpointName":"payments","transformed":true,)"
              R"("headers":{"A":"1","X-B":"2"},"body":"{}"})");
    EXPECT_EQ(eventLine(delivered),
              R"({"kind":"delivered","method":"POST","path":"/hook?a=1\u0026b=2","eventId":"ev","statusCode":200,)"
              R"("durationMs":12,"endpointId":"ep","endpointName":"payments","transformed":true})");
    daemon::Event failed = delivered;
    failed.Kind = daemon::kind::Failed;
    failed.StatusCode = 0;
    failed.Err = Error("POST http://127.0.0.1:9/hook: connect: Connection refused");
    EXPECT_EQ(eventLine(failed),
              R"({"kind":"failed","method":"POST","path":"/hook?a=1\u0026b=2","eventId":"ev",)"
              R"("durationMs":12,"endpointId":"ep","endpointName":"payments","transformed":true,)"
              R"("error":"POST http://127.0.0.1:9/hook: connect: Connection refused"})");

    // Appending continues a buffer as it is.
    std::string buffer = "x";
    appendEventLine(buffer, delivered);
    EXPECT_EQ(buffer, "x" + eventLine(delivered));

    daemon::Event disconnected;
    disconnected.Kind = daemon::kind::Disconnected;
    disconnected.Err = Error("read: EOF");
    disconnected.RetryIn = 1500ms;
    EXPECT_EQ(eventLine(disconnected), R"({"kind":"disconnected","error":"read: EOF","retryInMs":1500})");

    daemon::Event security;
    security.Kind = daemon::kind::Security;
    security.Message = "rejected message with invalid signature";
    EXPECT_EQ(eventLine(security), R"({"kind":"security","message":"rejected message with invalid signature"})");
}
