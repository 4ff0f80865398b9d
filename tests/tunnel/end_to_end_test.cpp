// The whole road of a webhook: the real relay's ingress, its tunnel, the
// client's session and delivery forwarding, a real local HTTP server, and back.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/client.hpp"
#include "daemon/credentials.hpp"
#include "daemon/protocol.hpp"
#include "daemon/supervisor.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/json_fields.hpp"
#include "tests/support/loopback_sockets.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/tunnel_session.hpp"

using namespace quillfen;
using namespace quillfen::daemon;
using namespace quillfen::testing;
using namespace quillfen::relaytest;
using namespace std::chrono_literals;

namespace {

// Signs in to the relay as its first account.
Credentials signedIn(const std::string& relayURL) {
    // The daemon id is left unset. The supervisor test relies on this when it checks that a run
    // stored one.
    Tokens t = login(relayURL, "dev@example.com", "s3cret");
    Credentials c;
    c.AccessToken = t.Access;
    c.RefreshToken = t.Refresh;
    c.ExpiresAt = t.ExpiresAt;
    c.ServerURL = relayURL;
    return c;
}

// A relay, a local server and one session of the real client between them.
struct Tunnel {
    // Starts the two servers but no session, so a test can still choose limits or a port; start()
    // must come before the first webhook.
    explicit Tunnel(HttpTestServer::Handler handler, relay::Options opts = standardOptions())
        : relay(std::move(opts)), local(std::move(handler)) {}

    // Passing a port sends deliveries somewhere other than the local server. The assertions in
    // here return from start() alone, so after a failure the test body carries on.
    void start(SessionLimits limits = quickLimits(), std::optional<uint16_t> port = std::nullopt) {
        SessionParams p;
        p.tunnelURL = buildWSURL(relay.url, "").value();
        p.localBaseURL = "http://127.0.0.1:" + std::to_string(port.value_or(local.port()));
        p.name = "e2e-box";
        p.limits = limits;
        Config cfg;
        cfg.Version = "11/e2e";
        session = std::make_unique<SessionRunner>(p, cfg, signedIn(relay.url));
        // Both ends are awaited: the client's event, then the relay's own log line. A webhook sent
        // before the relay has noted the session could find no tunnel to go through.
        ASSERT_TRUE(session->events.waitFor<daemon::event::Connected>());
        ASSERT_TRUE(relay.log->waitFor("connected"));
    }

    // Blocks until the relay has answered. The rest is what the local server sees as target:
    // "/orders?x=1" goes to the relay as "/in/payments/orders?x=1" and arrives as "/orders?x=1".
    HttpReply webhook(const std::string& rest, const std::string& body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& method = "POST") {
        return httpRequest(relay.url, method, "/in/payments" + rest, body, headers);
    }

    // Members are destroyed in reverse order, so the session ends first, while the relay and the
    // local server it talks to still exist. Keep session last.
    TempHome home;
    RunningRelay relay;
    HttpTestServer local;
    std::unique_ptr<SessionRunner> session;
};

}  // namespace

TEST(TunnelEndToEnd, AWebhookReachesTheLocalServerAndItsAnswerComesBack) {
    Tunnel t([](const TestHttpRequest&) {
        TestHttpReply r;
        r.status = 201;
        r.headers = {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}};
        r.body = "accepted";
        return r;
    });
    t.start();
    // start() has already waited for this event, so waitFor must also find events recorded before
    // the call.
    auto connected = t.session->events.waitFor<daemon::event::Connected>();
    EXPECT_EQ(connected->Secure.size(), 8u);  // the relay hands out a key: the session is signed

    HttpReply reply = t.webhook("/orders?x=1", "hello", {{"X-Webhook-Source", "shopify"}, {"Content-Type", "text/plain"}});
    EXPECT_EQ(reply.Status, 201);
    // Reply headers are looked up in lower case, though the local server sent "X-Reply".
    EXPECT_EQ(reply.Headers["x-reply"], "yes");
    EXPECT_EQ(reply.Body, "accepted");

    ASSERT_EQ(t.local.requestCount(), 1u);
    TestHttpRequest got = t.local.requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/orders?x=1");
    EXPECT_EQ(got.body, "hello");
    EXPECT_EQ(got.header("X-Webhook-Source"), "shopify");
    // Host names the local server and not the relay that the sender addressed, so it has to be
    // rewritten on the way.
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(t.local.port()));

    auto received = t.session->events.waitFor<daemon::event::Received>();
    ASSERT_TRUE(received);
    // The event shows the path as the local server gets it, without "/in/payments" but with the
    // query.
    EXPECT_EQ(received->Request.Path, "/orders?x=1");
    EXPECT_EQ(received->Request.EndpointName, "Payments");
    EXPECT_EQ(received->Request.Body, "hello");
    auto delivered = t.session->events.waitFor<daemon::event::Delivered>();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->StatusCode, 201);
    // The event id ties the two events to the same webhook.
    EXPECT_EQ(delivered->Request.EventID, received->Request.EventID);

    auto line = t.relay.log->waitFor("delivery");
    ASSERT_TRUE(line);
    EXPECT_EQ(str(*line, "outcome"), "answered");
    // Read after the "delivery" line has been seen, because a count taken earlier could be zero
    // just because the response had not arrived yet.
    EXPECT_EQ(t.relay.log->count("rejected"), 0u);  // every signed response was accepted
}

// Checks two separate cuts: a long request body is shortened in the event but reaches the local
// server whole, and a long answer is shortened on its way back to the sender.
TEST(TunnelEndToEnd, BodiesAreCutWhereTheyShouldBe) {
    Tunnel t([](const TestHttpRequest& req) {
        TestHttpReply r;
        // 70000 bytes is more than the 65536 that come back; the check below also shows that no
        // marker is added to a cut answer.
        if (req.target == "/big-answer") r.body = std::string(70000, 'r');
        return r;
    });
    t.start();
    // Two bodies on either side of the boundary: 16384 bytes must stay whole in the event, while
    // 16385 must be cut.
    const std::string exact(16384, 'e');
    const std::string longer = std::string(16384, 'l') + "L";
    ASSERT_EQ(t.webhook("/exact", exact).Status, 200);
    ASSERT_EQ(t.webhook("/longer", longer).Status, 200);
    HttpReply big = t.webhook("/big-answer");
    EXPECT_EQ(big.Status, 200);
    EXPECT_EQ(big.Body, std::string(65536, 'r'));

    auto requests = t.local.requests();
    // Each webhook waits for its answer before the next is sent, so the positions in this list
    // follow the order of the calls.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, exact);
    EXPECT_EQ(requests[1].body, longer);
    // Three webhooks gave three such events, so the predicate picks the right one by path.
    auto e = t.session->events.waitFor<daemon::event::Received>([](const daemon::event::Received& ev) { return ev.Request.Path == "/exact"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Request.Body, exact);
    auto l = t.session->events.waitFor<daemon::event::Received>([](const daemon::event::Received& ev) { return ev.Request.Path == "/longer"; });
    ASSERT_TRUE(l);
    // The escaped bytes are an ellipsis in UTF-8. The marker follows the 16384 bytes that were
    // kept, so the event's text ends up longer than the limit itself. The one byte lost is the "L"
    // at the end.
    EXPECT_EQ(l->Request.Body, std::string(16384, 'l') + "\xE2\x80\xA6(truncated)");
}

// A local 500 is an answer like others: status and body go back to the sender unchanged, and the
// client reports Delivered. Failed is for exchanges that brought no answer, as the next test
// shows.
TEST(TunnelEndToEnd, AnErrorStatusIsStillADelivery) {
    Tunnel t([](const TestHttpRequest&) {
        TestHttpReply r;
        r.status = 500;
        r.body = "local failure";
        return r;
    });
    t.start();
    HttpReply reply = t.webhook("/x");
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, "local failure");
    auto delivered = t.session->events.waitFor<daemon::event::Delivered>();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->StatusCode, 500);
    EXPECT_EQ(t.session->events.count("failed"), 0u);
}

TEST(TunnelEndToEnd, LocalFailuresReachTheSenderAsBadGateway) {
    {
        Tunnel t([](const TestHttpRequest&) { return TestHttpReply{}; });
        // Deliveries go to a port without a listener, so the handler above is not reached and the
        // connection is refused at once.
        t.start(quickLimits(), unusedLoopbackPort());
        HttpReply reply = t.webhook("/x");
        EXPECT_EQ(reply.Status, 502);
        EXPECT_NE(reply.Body.find("Connection refused"), std::string::npos) << reply.Body;
        auto failed = t.session->events.waitFor<daemon::event::Failed>();
        ASSERT_TRUE(failed);
        // rfind with position 0 tests for a prefix: the sender's body must begin with the same
        // error text that the client's event carries.
        EXPECT_EQ(reply.Body.rfind(failed->Err.text(), 0), 0u) << reply.Body;
    }
    {
        Tunnel t([](const TestHttpRequest&) {
            TestHttpReply r;
            r.neverAnswer = true;
            return r;
        });
        SessionLimits limits = quickLimits();
        // The server takes the request and stays silent, so this limit is what ends the exchange.
        // Half a second keeps the test short.
        limits.localExchange = 500ms;
        t.start(limits);
        HttpReply reply = t.webhook("/slow");
        EXPECT_EQ(reply.Status, 502);
        EXPECT_NE(reply.Body.find("timed out"), std::string::npos) << reply.Body;
        EXPECT_TRUE(t.session->events.waitFor<daemon::event::Failed>());
        // Checked after Failed has arrived: one exchange must not be reported both ways.
        EXPECT_EQ(t.session->events.count("delivered"), 0u);
    }
}

// Two webhooks overlap, and the first is held back until the second has been answered. Were
// deliveries handled strictly one after another, the second would be stuck behind the first.
TEST(TunnelEndToEnd, ResponsesGoBackInTheOrderTheLocalServerAnswers) {
    std::promise<void> secondDone;
    // A shared future, because the handler captures it by value and a plain std::future cannot be
    // copied.
    auto release = secondDone.get_future().share();
    Tunnel t([release](const TestHttpRequest& req) {
        // The wait is bounded, so "/first" is answered after ten seconds at the latest even if the
        // test never gets to the release.
        if (req.target == "/first") release.wait_for(10s);
        TestHttpReply r;
        r.body = req.target;
        return r;
    });
    t.start();
    // On its own thread, since webhook() blocks until the answer is back and this answer depends
    // on steps further down.
    auto first = std::async(std::launch::async, [&] { return t.webhook("/first"); });
    // The second webhook may go out only once the first is inside the handler. Otherwise it could
    // simply overtake it, and the order would prove nothing.
    ASSERT_TRUE(t.local.waitForRequests(1));
    HttpReply second = t.webhook("/second");
    EXPECT_EQ(second.Body, "/second");
    // Released after the second reply is in hand, which fixes the order "/second", "/first"
    // checked below.
    secondDone.set_value();
    EXPECT_EQ(first.get().Body, "/first");

    std::vector<std::string> order;
    for (const auto& e : t.session->events.all<daemon::event::Delivered>()) order.push_back(e.Request.Path);
    EXPECT_EQ(order, (std::vector<std::string>{"/second", "/first"}));
}

// Uses daemon::Run in place of a bare session, and so covers what lies around it: the local
// address built from host and port, storing the daemon id, and a clean end on request.
TEST(TunnelEndToEnd, TheSupervisorRunsTheTunnelUntilStopped) {
    HttpTestServer local([](const TestHttpRequest&) {
        TestHttpReply r;
        r.body = "from local";
        return r;
    });
    RunningRelay relay(standardOptions());
    TempHome home;
    Credentials creds = signedIn(relay.url);
    // Saved before the run, so the credentials read back at the end can be compared with what the
    // service handed out.
    ASSERT_TRUE(SaveCredentials(creds));

    Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = local.port();
    cfg.Name = "supervised";
    cfg.Version = "11/e2e";
    EventLog events;
    StopSource stop;
    std::promise<Status> done;
    auto result = done.get_future();
    // The thread works on these locals by reference, so they have to be declared before it. Its
    // result goes through the promise, which lets the test wait with a time limit; joining has
    // none.
    std::jthread runner([&] { done.set_value(daemon::Run(stop.token(), creds, events, cfg)); });
    // A jthread joins in its destructor, and its own stop request would not reach Run, which
    // listens to a different token. This guard is declared after the runner and so destroyed
    // before it: if an assertion leaves early, Run is told to stop first and the join can finish.
    struct StopOnExit {
        StopSource& s;
        ~StopOnExit() { s.requestStop(); }
    } stopOnExit{stop};

    auto connected = events.waitFor<daemon::event::Connected>();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->Name, "supervised");
    EXPECT_TRUE(connected->DaemonID.starts_with("dmn_"));
    // A PUT with a nested path, where the other tests send POST.
    HttpReply reply = httpRequest(relay.url, "PUT", "/in/payments/a/b", "data");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "from local");
    ASSERT_TRUE(events.waitFor<daemon::event::Delivered>());

    stop.requestStop();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    Status s = result.get();
    EXPECT_TRUE(s) << s.error().text();
    // The full list, so stopping on request must add no failure or other event after the delivery.
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"connected", "received", "delivered"}));
    // The daemon id the service handed out was stored.
    auto saved = LoadCredentials();
    ASSERT_TRUE(saved);
    // signedIn() set no daemon id, so a matching one in the stored credentials must have been
    // written by the run.
    EXPECT_EQ(saved->DaemonID, connected->DaemonID);
    EXPECT_TRUE(relay.log->waitFor("disconnected"));
}

TEST(TunnelEndToEnd, OverTlsWithTheServiceCertificateVerified) {
    TestPki pki;
    relay::Options opts = standardOptions();
    opts.TLSCertFile = pki.certFile();
    opts.TLSKeyFile = pki.keyFile();
    RunningRelay relay(std::move(opts));
    ASSERT_TRUE(relay.url.starts_with("https://")) << relay.url;
    HttpTestServer local([](const TestHttpRequest&) {
        TestHttpReply r;
        r.body = "over tls";
        return r;
    });
    // Requests to this relay must name the test authority's certificate. Login goes through here
    // too, because the login helper takes no such file; the local variable signedIn hides the
    // function of that name from here on.
    auto https = [&](const std::string& path, const std::string& body) {
        net::HttpRequest req;
        req.method = "POST";
        req.url = relay.url + path;
        req.body = body;
        req.caFile = pki.caFile();
        req.proxy = net::ProxySettings{};
        return sharedHttpClient().perform(std::move(req));
    };
    auto signedIn = https("/v1/auth/login", R"({"email":"dev@example.com","password":"s3cret"})");
    ASSERT_TRUE(signedIn) << signedIn.error().text();
    auto tokens = json::parseObject(signedIn->body);
    ASSERT_TRUE(tokens);
    Credentials creds;
    creds.AccessToken = str(tokens->at("data").as_object(), "access_token");

    SessionParams p;
    p.tunnelURL = buildWSURL(relay.url, "").value();
    // An https address must give a wss tunnel address, or the certificate checks below would test
    // nothing.
    ASSERT_TRUE(p.tunnelURL.starts_with("wss://127.0.0.1:")) << p.tunnelURL;
    p.localBaseURL = "http://127.0.0.1:" + std::to_string(local.port());
    p.name = "tls-box";
    p.limits = quickLimits();

    // Without the authority's certificate the service is not trusted.
    {
        SessionRunner untrusted(p, Config{}, creds);
        // The session has to end by itself with an error. The text is checked for "certificate",
        // so that another dial failure, such as a refused connection, does not pass for a failed
        // verification.
        auto err = untrusted.result();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text().rfind("websocket dial: ", 0), 0u) << err->text();
        EXPECT_NE(err->text().find("certificate"), std::string::npos) << err->text();
    }

    // The same parameters with just the authority's file added, so the certificate alone decides
    // between the failure above and the success here.
    p.caFile = pki.caFile();
    SessionRunner session(p, Config{}, creds);
    ASSERT_TRUE(session.events.waitFor<daemon::event::Connected>());
    ASSERT_TRUE(relay.log->waitFor("connected"));
    auto reply = https("/in/payments/tls", "payload");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "over tls");
    ASSERT_EQ(local.requestCount(), 1u);
    EXPECT_EQ(local.requests()[0].body, "payload");
}

TEST(TunnelEndToEnd, ARefusedTokenIsRefreshedOnceThenTheRunEnds) {
    RunningRelay relay(standardOptions());
    TempHome home;
    Credentials creds = signedIn(relay.url);
    // A token this relay never issued, with an expiry far ahead: the refresh
    // after the first refusal has nothing to do, the second refusal is final.
    creds.AccessToken = "not-a-token";
    creds.ExpiresAt = "2199-01-01T00:00:00Z";
    Config cfg;
    cfg.Host = "127.0.0.1";
    // The address merely has to be filled in. The event list below has no "connected", so no
    // webhook gets as far as being delivered.
    cfg.Port = 9;
    EventLog events;
    StopSource stop;
    auto run = std::async(std::launch::async, [&] { return daemon::Run(stop.token(), creds, events, cfg); });
    // The run has to end without a stop request. On a timeout the events so far are printed, which
    // shows where it got stuck.
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << ::testing::PrintToString(events.kinds());
    Status s = run.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "authentication failed after token refresh.\nRun 'qf login' to re-authenticate.");
    // One refresh between two refusals, then the end. A second "auth_refreshing" would mean the
    // client keeps retrying with a token the relay refuses.
    EXPECT_EQ(events.kinds(), (std::vector<std::string>{"auth_refreshing", "auth_refreshed", "auth_expired"}));
    // The relay's view of the same thing: the first attempt and the one after the refresh.
    EXPECT_EQ(relay.log->count("auth_failed"), 2u);
}
