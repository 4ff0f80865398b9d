// The desktop with the real tunnel against a relay on loopback: signing in,
// connecting, deliveries from the relay's ingress to a local server and into
// the history with their UI events, stopping, sessions that cannot be
// repaired, and StartTunnel while a task runs or winds down.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "daemon/util/http_names.hpp"

#include "daemon/credentials.hpp"
#include "daemon/sysinfo.hpp"
#include "desktop/app.hpp"
#include "desktop/replay.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/wait.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using namespace std::chrono_literals;
using quillfen::testing::DesktopFixture;
using quillfen::testing::HttpTestServer;
using quillfen::testing::TestHttpReply;
using quillfen::testing::TestHttpRequest;
using quillfen::testing::UiEvent;

namespace {

// Reads an event's payload as a JSON object. EXPECT is used because gtest's fatal checks cannot
// stand in a function that returns a value. A payload that does not parse is therefore recorded as
// a failure, and the caller goes on with an empty object.
json::object payload(const UiEvent& e) {
    auto o = json::parseObject(e.payload);
    EXPECT_TRUE(o) << e.payload;
    return o ? *o : json::object{};
}

// Puts an App between two real servers on loopback: the relay it signs in to and the local server
// its deliveries go to. Members are built in the order written, so both servers exist before SetUp
// reads the relay's url and the local port, and broken exists before the handler that reads it.
class RealTunnel : public DesktopFixture {
protected:
    relaytest::RunningRelay relay{relaytest::standardOptions()};
    // A local handler that answers 503 while it is "broken".
    std::atomic<bool> broken{false};
    // Answers by path and echoes what it saw, so a test can tell from the relay's answer which
    // request arrived here. The broken flag is looked at first: /fail gives 503 while it is set
    // and 500 otherwise, and other paths give 503 or 202.
    HttpTestServer local{[this](const TestHttpRequest& r) {
        TestHttpReply reply;
        reply.status = broken ? 503 : r.target.starts_with("/fail") ? 500 : 202;
        reply.headers = {{"Content-Type", "text/plain"}};
        reply.body = "seen " + r.method + " " + r.target;
        return reply;
    }};

    void SetUp() override {
        // The changes are made on this set before the App is constructed, since the App receives
        // its dependencies through the constructor.
        auto d = deps();
        d.runTunnel = realTunnelRunner();
        // A fixed name to set against the machine's real one: the sign-in test expects
        // machineHostname() in the status and not this value.
        d.hostname = [] { return std::string("test-box"); };
        // The real clocks: the relay checks token times against the wall clock.
        d.wallNow = nullptr;
        d.steadyNow = nullptr;
        DesktopConfig cfg;
        cfg.ServerURL = relay.url;
        cfg.Host = "127.0.0.1";
        cfg.Port = local.port();
        app = std::make_unique<App>("11/merge", cfg, d);
        app->startup(shell);
        ASSERT_TRUE(tray.waitReady());
    }

    // Sends a webhook to the relay's ingress and returns the relay's answer.
    relaytest::HttpReply webhook(const std::string& target, const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        // Goes straight to the relay and not through the App, as an outside sender would. The
        // status and body that come back are those of the local server, carried through the
        // tunnel.
        return relaytest::httpRequest(relay.url, "POST", target, body, headers);
    }

    // Counts the lines logged so far and does not wait. Where the relay may still be about to log
    // a connect, wait for the line first.
    size_t relayConnects() { return relay.log->count("connected"); }
};

// Follows one session from login to stop. The order matters: the id suffixes, the history
// positions and the final count of 2 depend on exactly two webhooks being sent, the good one
// before the failing one.
TEST_F(RealTunnel, SignInConnectDeliverStop) {
    ASSERT_TRUE(app->Login("dev@example.com", "s3cret"));
    ASSERT_TRUE(app->StartTunnel());

    auto connected = shell.waitFor("tunnel:connected");
    ASSERT_TRUE(connected);
    json::object st = payload(*connected);
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["running"], true);
    EXPECT_EQ(st["loggedIn"], true);
    EXPECT_EQ(st["name"].as_string(), daemon::machineHostname());  // the tunnel names itself
    EXPECT_FALSE(st["daemonId"].as_string().empty());
    EXPECT_EQ(st["email"], "dev@example.com");
    // The relay writes its own line for the connect, possibly after the client's event, so this
    // waits for it. The version is the string SetUp gave the App.
    auto line = relay.log->waitFor("connected");
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["version"], "11/merge");

    // The relay takes /in/payments off the target and passes on the rest with its query, so
    // /in/payments/orders/42?x=1 reaches the local server as /orders/42?x=1.
    auto answer = webhook("/in/payments/orders/42?x=1", R"({"amount":5})",
                          {{"Content-Type", "application/json"}, {"X-Webhook-Source", "shop"}});
    EXPECT_EQ(answer.Status, 202);
    EXPECT_EQ(answer.Body, "seen POST /orders/42?x=1");
    ASSERT_TRUE(local.waitForRequests(1));

    auto received = shell.waitFor("tunnel:received");
    ASSERT_TRUE(received);
    EXPECT_EQ(payload(*received)["path"], "/orders/42?x=1");
    auto delivery = shell.waitFor("tunnel:delivery");
    ASSERT_TRUE(delivery);
    json::object d = payload(*delivery);
    EXPECT_EQ(d["method"], "POST");
    EXPECT_EQ(d["path"], "/orders/42?x=1");
    EXPECT_EQ(d["statusCode"], 202);
    EXPECT_EQ(d["failed"], false);
    // The source comes from the X-Webhook-Source header sent above, while the endpoint further
    // down is "Payments" although the URL says payments.
    EXPECT_EQ(d["source"], "shop");
    EXPECT_EQ(d["body"], R"({"amount":5})");
    EXPECT_EQ(d["endpoint"], "Payments");
    // The id ends in the delivery's number within this tunnel: -1 here and -2 for the next
    // webhook.
    EXPECT_TRUE(d["id"].as_string().ends_with("-1")) << d["id"];

    // An argument of 0 does not mean none: it gives the history without cutting it to a count,
    // where 1 gives just the newest entry.
    auto history = app->RecentDeliveries(0);
    ASSERT_EQ(history.size(), 1u);
    // Compares the written JSON as text, so the UI event and the history entry must agree in key
    // order and formatting as well as in values.
    EXPECT_EQ(json::write(toJson(history[0])), delivery->payload);
    EXPECT_EQ(app->Status().Delivered, 1);

    // A local error answer is still a delivery; the numbering goes on.
    EXPECT_EQ(webhook("/in/payments/fail", "x").Status, 500);
    // A tunnel:delivery event for the first webhook is already recorded, so the name alone would
    // match that one. The filter on the path waits for the second.
    ASSERT_TRUE(shell.waitFor("tunnel:delivery", [](const UiEvent& e) { return e.payload.find("/fail") != std::string::npos; }));
    EXPECT_EQ(app->RecentDeliveries(1)[0].StatusCode, 500);
    EXPECT_TRUE(app->RecentDeliveries(1)[0].ID.ends_with("-2"));

    // The test refreshes the tray itself before reading the snapshot, so the tooltip is compared
    // with the state at this point.
    app->updateTray();
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — connected");

    ASSERT_TRUE(app->StopTunnel());
    auto stopped = shell.waitFor("tunnel:stopped");
    ASSERT_TRUE(stopped);
    json::object s = payload(*stopped);
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(s["connected"], false);
    // A stop that was asked for leaves no error behind, and the check for auth:expired below makes
    // sure it is not reported as a lost session either.
    EXPECT_EQ(s["lastError"], "");
    // Both webhooks count, whatever the local server answered: one with 202 and one with 500 make
    // 2.
    EXPECT_EQ(s["delivered"], 2);
    EXPECT_EQ(shell.count("auth:expired"), 0u);
    ASSERT_TRUE(relay.log->waitFor("disconnected"));
}

// The second call comes while the first may still be connecting, the third when the connection is
// up. Each must report success and leave the running tunnel alone.
TEST_F(RealTunnel, StartTunnelTwiceKeepsOneConnection) {
    ASSERT_TRUE(app->Login("dev@example.com", "s3cret"));
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(shell.waitFor("tunnel:connected"));
    ASSERT_TRUE(app->StartTunnel());
    // A delivery round trip proves the tunnel has settled; still one tunnel.
    EXPECT_EQ(webhook("/in/orders", "{}").Status, 202);
    EXPECT_EQ(relayConnects(), 1u);
    EXPECT_EQ(shell.count("tunnel:connected"), 1u);
}

TEST_F(RealTunnel, StartTunnelRightAfterStopNeverRunsTwoTunnels) {
    ASSERT_TRUE(app->Login("dev@example.com", "s3cret"));
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(shell.waitFor("tunnel:connected"));

    ASSERT_TRUE(app->StopTunnel());
    // While the old task winds down this does nothing; once it has ended it
    // starts a new one. Either way it succeeds.
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));
    // Running tells which case occurred. If it is false, the call above met the old task and did
    // nothing, so the tunnel is started again. If it is true, that call already started the second
    // task, and no further start is needed.
    if (!app->Status().Running) {
        ASSERT_TRUE(app->StartTunnel());
    }
    // The first tunnel's event is still in the record, so waiting for the name would succeed at
    // once. A count of 2 means the new tunnel has connected too.
    auto again = [&] { return shell.count("tunnel:connected") == 2u; };
    ASSERT_TRUE(quillfen::testing::waitUntil(again, 10s));
    // The relay saw the first tunnel go, and two tunnels in all. It logs a
    // connect just after sending the answer the client reports "connected"
    // on, so its line can come a moment after the client's event.
    ASSERT_TRUE(relay.log->waitFor("disconnected"));
    ASSERT_TRUE(relay.log->waitForCount("connected", 2, {}));
    EXPECT_EQ(relayConnects(), 2u);
    EXPECT_EQ(webhook("/in/orders", "{}").Status, 202);
    // The one webhook of this test went through the second tunnel.
    EXPECT_EQ(app->Status().Delivered, 1);
}

TEST_F(RealTunnel, ARefusedSessionEndsInAuthExpiredThenStopped) {
    ASSERT_TRUE(app->Login("dev@example.com", "s3cret"));
    // A token this relay never issued, with an expiry far ahead: the refresh
    // after the first refusal sends nothing, the second refusal is final.
    auto creds = daemon::LoadCredentials();
    ASSERT_TRUE(creds);
    creds->AccessToken = "not-a-token";
    creds->ExpiresAt = "2200-01-01T00:00:00Z";
    // Saved before the start, so the tunnel begins with this token and not with the one Login
    // stored.
    ASSERT_TRUE(daemon::SaveCredentials(*creds));

    ASSERT_TRUE(app->StartTunnel());
    auto stopped = shell.waitFor("tunnel:stopped", {}, 30s);
    ASSERT_TRUE(stopped);
    // This text must turn up both in the last auth:expired event and in the status. It holds a
    // line break, which json::quote escapes to match the payload.
    const std::string text = "authentication failed after token refresh.\nRun 'qf login' to re-authenticate.";
    // Collects name and payload of the whole record in order, so an additional event, such as a
    // tunnel:connected, fails the comparison just as a missing one does.
    std::vector<std::string> seen;
    for (const auto& e : shell.events()) seen.push_back(e.name + " " + e.payload);
    // The refresh is announced and reported done, then auth:expired comes twice, first without a
    // text and then with the final one. The last entry reuses the payload that was received, so
    // here it checks just name and position; the error itself is checked through Status.
    const std::vector<std::string> expected = {
        R"(tunnel:info {"kind":"auth_refreshing","message":""})",
        R"(tunnel:info {"kind":"auth_refreshed","message":""})",
        R"(auth:expired {"error":""})",
        "auth:expired {\"error\":" + json::quote(text) + "}",
        "tunnel:stopped " + stopped->payload,
    };
    EXPECT_EQ(seen, expected);
    TunnelStatus st = app->Status();
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.LastError, text);
}

// Here the stored expiry is already past, so a refresh is due before the first connect. The relay
// does not know the refresh token, so the attempt ends there, with no auth_refreshing event and no
// connection logged.
TEST_F(RealTunnel, AnExpiredSessionThatCannotBeRefreshedStopsAtOnce) {
    ASSERT_TRUE(app->Login("dev@example.com", "s3cret"));
    auto creds = daemon::LoadCredentials();
    ASSERT_TRUE(creds);
    creds->ExpiresAt = "2000-01-01T00:00:00Z";
    creds->RefreshToken = "unknown-refresh-token";
    ASSERT_TRUE(daemon::SaveCredentials(*creds));

    ASSERT_TRUE(app->StartTunnel());
    auto stopped = shell.waitFor("tunnel:stopped", {}, 30s);
    ASSERT_TRUE(stopped);
    auto names = shell.names();
    // Fatal on a mismatch, because the next line reads the first event and takes it to be
    // auth:expired.
    ASSERT_EQ(names, (std::vector<std::string>{"auth:expired", "tunnel:stopped"}));
    json::object expired = payload(shell.events()[0]);
    EXPECT_TRUE(expired["error"].as_string().starts_with("authentication failed: ")) << expired["error"];
    EXPECT_EQ(payload(*stopped)["lastError"], expired["error"]);
    EXPECT_EQ(relayConnects(), 0u);
}

}  // namespace

// Takes one recorded webhook through several replays: to the repaired server, to another port, and
// to a port without a server. Each replay names the original id, so they all start from the same
// stored request.
TEST_F(RealTunnel, TheLocalAnswerIsKeptAndAReplayReachesOnlyTheLocalServer) {
    ASSERT_TRUE(app->Login("dev@example.com", "s3cret"));
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(shell.waitFor("tunnel:connected"));

    broken = true;
    EXPECT_EQ(webhook("/in/payments/hooks/1?x=1", R"({"n":1})", {{"X-Signature", "v1=abc"}}).Status, 503);
    auto first = shell.waitFor("tunnel:delivery");
    ASSERT_TRUE(first);
    json::object d = payload(*first);
    // Fatal when the key is missing, since the lines below need an object to refer to.
    ASSERT_TRUE(d.contains("response")) << first->payload;
    const json::object& answer = d["response"].as_object();
    EXPECT_EQ(answer.at("status"), 503);
    EXPECT_EQ(answer.at("body"), "seen POST /hooks/1?x=1");
    EXPECT_EQ(answer.at("bodyTruncated"), false);
    EXPECT_EQ(answer.at("error"), "");
    EXPECT_EQ(answer.at("headers").as_object().at("Content-Type"), "text/plain");
    // The key is absent for a first delivery, not merely empty. The wait for the replay's event
    // below relies on this when it searches payloads for the word replayOf.
    EXPECT_FALSE(d.contains("replayOf"));
    const std::string originalID(d["id"].as_string());

    // The handler is fixed: the replay gets the new answer, as a new entry.
    broken = false;
    ASSERT_TRUE(relay.log->waitFor("delivery"));  // the relay's line for the webhook itself
    // The baseline is taken after the webhook's own line has arrived. Taken earlier, that late
    // line would look as if the replay had reached the relay.
    const size_t relayDeliveries = relay.log->count("delivery");
    ASSERT_EQ(relayDeliveries, 1u);
    auto replay = app->ReplayDelivery(originalID);
    ASSERT_TRUE(replay) << replay.error().text();
    EXPECT_EQ(replay->StatusCode, 202);
    EXPECT_FALSE(replay->Failed);
    EXPECT_EQ(replay->ReplayOf, originalID);
    EXPECT_NE(replay->ID, originalID);
    ASSERT_TRUE(replay->Response);
    EXPECT_EQ(replay->Response->Status, 202);
    // The local server has now seen two requests: index 0 came through the tunnel, index 1 from
    // the replay. Method, target, body and the signature header must match.
    ASSERT_TRUE(local.waitForRequests(2));
    auto requests = local.requests();
    EXPECT_EQ(requests[1].method, requests[0].method);
    EXPECT_EQ(requests[1].target, requests[0].target);
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].header("X-Signature"), "v1=abc");

    auto event = shell.waitFor("tunnel:delivery", [&](const UiEvent& e) { return e.payload.find("replayOf") != std::string::npos; });
    ASSERT_TRUE(event);
    EXPECT_EQ(std::string(payload(*event)["replayOf"].as_string()), originalID);
    auto history = app->RecentDeliveries(0);
    ASSERT_EQ(history.size(), 2u);
    // The history runs from newest to oldest, so the replay is at 0 and the original has moved to
    // 1.
    EXPECT_EQ(history[0].ID, replay->ID);
    EXPECT_EQ(json::write(toJson(history[0])), event->payload);
    // Nothing went to the service, and a replay is not a delivery of the tunnel.
    EXPECT_EQ(relay.log->count("delivery"), relayDeliveries);
    EXPECT_EQ(app->Status().Delivered, 1);

    // The current target counts: after a settings change the replay goes there.
    HttpTestServer other{[](const TestHttpRequest&) { return TestHttpReply{.status = 204}; }};
    // Starts from the current settings so that the port alone changes; the relay and the host stay
    // as they were.
    DesktopConfig cfg = app->GetConfig();
    cfg.Port = other.port();
    ASSERT_TRUE(app->SetConfig(cfg));
    auto moved = app->ReplayDelivery(originalID);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->StatusCode, 204);
    ASSERT_TRUE(other.waitForRequests(1));
    // The stored path is the one already shortened by the relay, so /in/payments does not come
    // back in a replay.
    EXPECT_EQ(other.requests()[0].target, "/hooks/1?x=1");

    // No server there: a failed entry with the reason, not an error of the call.
    cfg.Port = 1;
    // Counts on nothing listening on port 1 of loopback, so the connection fails and no status
    // arrives, which the entry shows as StatusCode 0.
    ASSERT_TRUE(app->SetConfig(cfg));
    auto refused = app->ReplayDelivery(originalID);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->Failed);
    EXPECT_EQ(refused->StatusCode, 0);
    EXPECT_FALSE(refused->Error.empty());
    ASSERT_TRUE(refused->Response);
    EXPECT_EQ(refused->Response->Error, refused->Error);

    // An unknown id leaves nothing to send, so here the call itself fails and no failed entry is
    // returned.
    auto unknown = app->ReplayDelivery("no-such-id");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "no delivery \"no-such-id\" in the history");
}

// The curl command of a delivery, run by sh against the local server, makes
// the request the delivery made: method, target, every header, the body.
TEST_F(RealTunnel, CopyAsCurlMakesTheSameRequest) {
    ASSERT_TRUE(app->Login("dev@example.com", "s3cret"));
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(shell.waitFor("tunnel:connected"));

    // The length is given because the text starts with a zero byte: built from the pointer alone,
    // the string would be empty. The bytes add up to 15, from \x00 to the final l.
    std::string binary("\x00\x01\xff\xfe\r\n\x1b[2J tail", 15);
    std::string big(20000, 'b');
    // If the quoting broke, sh would run this touch and create the file looked for at the end. As
    // it closes the long body, a body cut short would also fail the comparison.
    big += "'$(touch /tmp/quillfen-never)'";
    struct Case {
        std::string name, method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Each case aims at something sh or curl treats specially: quotes and $ in the shell, a header
    // with an empty value, a leading @ that curl's data options can read as a file name, and
    // braces that curl expands in URLs.
    const std::vector<Case> cases = {
        {"json with quotes", "POST", "/in/payments/a?q=1&r=%20x", R"({"s":"it's \"q\" $HOME `id` \\ !"})",
         {{"Content-Type", "application/json"}, {"X-Quote", "a'b\"c $x"}, {"X-Empty", ""}}},
        {"binary bytes", "POST", "/in/payments/bin", binary, {{"Content-Type", "application/octet-stream"}}},
        {"starts with @", "PUT", "/in/payments/at", "@/etc/passwd", {}},
        {"longer than the body text", "POST", "/in/payments/big", big, {{"X-Big", "1"}}},
        {"no body", "DELETE", "/in/payments/items/{2}", "", {{"Accept", "text/plain"}}},
        {"empty post", "POST", "/in/payments/empty", "", {}},
    };
    // Counts the local server's requests from finished cases. Each case adds two, the delivery and
    // the curl run, so it goes 0, 2, 4 and also serves as the index of the next original.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = relaytest::httpRequest(relay.url, c.method, c.target, c.body, c.headers);
        ASSERT_EQ(reply.Status, 202);
        ASSERT_TRUE(local.waitForRequests(seen + 1));
        // The curl runs bypass the App and add no history entry, so the history grows by one per
        // case. In the third case seen is 4, and the wait ends once there are more than 2 entries.
        ASSERT_TRUE(shell.waitFor("tunnel:delivery", [&](const UiEvent&) { return app->RecentDeliveries(0).size() > seen / 2; }));
        const std::string id = app->RecentDeliveries(1)[0].ID;
        auto command = app->CurlCommand(id);
        ASSERT_TRUE(command) << command.error().text();

        quillfen::testing::ChildProcess sh("/bin/sh", {"-c", *command});
        auto status = sh.waitExit(30s);
        // A run that exceeds the time limit has no exit status and fails here as well.
        ASSERT_EQ(status, 0) << *command << sh.errorText();
        ASSERT_TRUE(local.waitForRequests(seen + 2)) << *command;
        auto requests = local.requests();
        const TestHttpRequest& original = requests[seen];
        const TestHttpRequest& again = requests[seen + 1];
        seen += 2;
        EXPECT_EQ(again.method, original.method) << *command;
        EXPECT_EQ(again.target, original.target) << *command;
        EXPECT_EQ(again.body, original.body) << *command;
        EXPECT_EQ(again.header("Content-Length"), original.header("Content-Length")) << *command;
        // Puts header names into one spelling and sorts them, so neither letter case nor order
        // counts. Headers that curl adds on its own would show as a difference. Of repeated names
        // the last value is kept.
        auto headerSet = [](const TestHttpRequest& r) {
            std::map<std::string, std::string> out;
            for (const auto& [name, value] : r.headers) out[http::canonicalHeaderKey(name)] = value;
            return out;
        };
        EXPECT_EQ(headerSet(again), headerSet(original)) << *command;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/quillfen-never"));
}

TEST(ShellQuote, AnyTextIsOneLiteralArgument) {
    for (std::string text : {std::string(""), std::string("plain"), std::string("it's"), std::string("''"),
                             std::string("$HOME `id` \\ \" ! * ?"), std::string("line\nbreak")}) {
        // printf repeats its format for each argument, so text that fell apart into several words
        // would come out on several lines.
        quillfen::testing::ChildProcess sh("/bin/sh", {"-c", "printf '%s\\n' " + shellQuote(text)});
        ASSERT_EQ(sh.waitExit(10s), 0);
        // readLine gives lines without their break, so each gets it back: "line\nbreak" is read as
        // two lines and joined to the same text plus printf's final break.
        std::string out;
        while (auto line = sh.readLine(1s)) out += *line + "\n";
        EXPECT_EQ(out, text + "\n") << shellQuote(text);
    }
}
