// The relay's tunnel and webhook ingress, driven by a bare tunnel client.
#include <gtest/gtest.h>

#include <future>

#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "daemon/util/base64.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/json_fields.hpp"
#include "tools/relay/directory.hpp"

using namespace quillfen;
using namespace quillfen::relaytest;
using quillfen::testing::str;

namespace {

// Shortening the response timeout lets a test see a delivery expire without a long wait; the other
// options stay standard.
relay::Options optionsWith(std::chrono::seconds responseTimeout, bool unsignedTunnels = false) {
    auto o = standardOptions();
    o.ResponseTimeout = responseTimeout;
    o.Unsigned = unsignedTunnels;
    return o;
}

// A signed (when the client has a key) delivery response to `deliver`.
std::string deliverResponse(const TunnelClient& c, const json::object& deliver, int64_t status,
                            daemon::HeaderTable headers, std::string body, std::string error = {}) {
    daemon::deliverResponse r;
    r.DeliveryID = str(deliver, "delivery_id");
    r.StatusCode = status;
    // A response that reports an error carries no headers, whatever the caller passed.
    if (error.empty()) r.Headers = std::move(headers);
    r.Body = std::move(body);
    r.DurationMs = 3;
    r.Error = std::move(error);
    auto table = daemon::deliverResponseTable(r);
    // Signing comes after the table is complete, because a field changed later would no longer
    // match the signature.
    EXPECT_TRUE(daemon::signMessage(table, c.sessionKey()));
    return daemon::encodeTable(table);
}

// The request blocks until the relay answers, and the relay waits for the tunnel client, so it
// runs on a thread of its own while the test plays the client. The lambda copies its arguments
// because they may be temporaries of the caller. The future's destructor also waits for the
// request to finish.
std::future<HttpReply> sendWebhook(const std::string& url, const std::string& method, const std::string& target,
                                   const std::string& body = {},
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return std::async(std::launch::async,
                      [=] { return httpRequest(url, method, target, body, headers); });
}

// Holds one relay per test. A test calls start() with its options first, since login and connect
// need the url that start() fills in, and then opens as many clients as it wants.
class RelayTunnel : public ::testing::Test {
protected:
    void start(relay::Options o) {
        relay = std::make_unique<RunningRelay>(std::move(o));
        url = relay->url;
    }
    // Logs in over HTTP for an access token, opens the tunnel, then sends the token as the
    // tunnel's first message. The client is handed over after auth_ok has been read, so the relay
    // has accepted it by the time a webhook is sent.
    std::unique_ptr<TunnelClient> connectAs(const std::string& email, const std::string& password,
                                            const std::string& target = "/v1/tunnel/connect") {
        auto t = login(url, email, password);
        auto c = TunnelClient::connect(url, target, {{"X-Daemon-Name", "test-daemon"}, {"X-Daemon-Version", "9.9"}});
        EXPECT_TRUE(c) << c.error().text();
        auto ok = (*c)->authenticate(t.Access);
        EXPECT_TRUE(ok) << ok.error().text();
        return std::move(*c);
    }
    std::unique_ptr<TunnelClient> connectDev(const std::string& target = "/v1/tunnel/connect") {
        return connectAs("dev@example.com", "s3cret", target);
    }

    std::unique_ptr<RunningRelay> relay;
    std::string url;
};

TEST_F(RelayTunnel, AuthOkHandsOutASessionKeyAndKeepsItsOwnDaemonIds) {
    start(standardOptions());
    auto t = login(url, "dev@example.com", "s3cret");
    // The '+' in the query stands for a space, so the second name arrives as " orders". The log
    // line checked below must show it trimmed, as "orders".
    auto c = TunnelClient::connect(url, "/v1/tunnel/connect?endpoints=payments,+orders",
                                   {{"X-Daemon-Name", "desk"}, {"X-Daemon-Hostname", "host-1"}});
    ASSERT_TRUE(c) << c.error().text();
    auto ok = (*c)->authenticate(t.Access);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ((*c)->sessionKey().size(), 32u);
    std::string daemonId = str(*ok, "daemon_id");
    EXPECT_TRUE(daemonId.starts_with("dmn_"));
    auto line = relay->log->waitFor("connected");
    ASSERT_TRUE(line);
    EXPECT_EQ(str(*line, "daemon_id"), daemonId);
    EXPECT_EQ(str(*line, "name"), "desk");
    EXPECT_EQ(str(*line, "hostname"), "host-1");
    EXPECT_EQ(line->at("signed"), json::value(true));
    EXPECT_EQ(json::write(line->at("endpoints")), R"(["payments","orders"])");

    // The daemon id the relay issued comes back; one it never issued, or one
    // issued to another account, is replaced.
    struct Case {
        std::string email, password, daemonId;
        bool reused;
    };
    const Case cases[] = {
        {"dev@example.com", "s3cret", daemonId, true},
        {"dev@example.com", "s3cret", "dmn_made_up", false},
        {"ops@example.com", "hunter2", daemonId, false},
    };
    // The first client stays connected throughout, so the reuse case asks for an id whose holder
    // is still on the relay.
    for (const auto& cs : cases) {
        auto tok = login(url, cs.email, cs.password);
        auto again = TunnelClient::connect(url);
        ASSERT_TRUE(again);
        auto ok2 = (*again)->authenticate(tok.Access, cs.daemonId);
        ASSERT_TRUE(ok2) << ok2.error().text();
        // Comparing the match with the flag tests both directions: a known id must come back
        // unchanged, and the other two must come back different.
        EXPECT_EQ(str(*ok2, "daemon_id") == cs.daemonId, cs.reused) << cs.daemonId;
        EXPECT_NE((*again)->sessionKey(), (*c)->sessionKey());  // a fresh key per session
    }
}

TEST_F(RelayTunnel, UnsignedRelayHandsOutNoKey) {
    start(optionsWith(std::chrono::seconds(35), true));
    auto t = login(url, "dev@example.com", "s3cret");
    auto c = TunnelClient::connect(url);
    ASSERT_TRUE(c);
    // The auth message is sent and its answer read by hand so that the raw JSON can be checked for
    // the missing session_key field.
    ASSERT_TRUE((*c)->sendAuth(t.Access));
    auto raw = (*c)->read();
    ASSERT_TRUE(raw);
    auto obj = json::parseObject(*raw);
    ASSERT_TRUE(obj);
    EXPECT_EQ(str(*obj, "type"), "auth_ok");
    EXPECT_FALSE(obj->contains("session_key"));
    auto line = relay->log->waitFor("connected");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->at("signed"), json::value(false));
}

TEST_F(RelayTunnel, RefusedAuthAnswersErrorAndCloses) {
    ManualClock clock;
    auto o = standardOptions();
    o.Clock = clock.fn();
    // With the manual clock, tokens live exactly 60 seconds of test time, so expiry needs no real
    // waiting.
    o.TokenTTL = std::chrono::seconds(60);
    start(std::move(o));
    auto good = login(url, "dev@example.com", "s3cret");
    auto expiring = login(url, "dev@example.com", "s3cret");
    struct Case {
        std::string first;  // the first message the client sends
        int advance;        // seconds the clock moves before it is sent
        std::string code, message, closeReason;
    };
    daemon::authMessage bad;
    // Only the tail of a genuine token is changed, so it keeps its length and beginning and has to
    // be refused on its content.
    bad.Token = good.Access.substr(0, good.Access.size() - 2) + "xx";
    daemon::authMessage expired;
    expired.Token = expiring.Access;
    // The clock moves forward for good, so the expiry case stands last. Both tokens were issued at
    // the same clock time; after the advance of 60 the age equals the TTL, and that already counts
    // as expired.
    const Case cases[] = {
        {daemon::encodeAuthMessage(bad), 0, "auth_failed", "invalid token", "auth_failed"},
        {R"({"type":"heartbeat"})", 0, "invalid_message", "the first message must be \"auth\"", "invalid_message"},
        {"not json", 0, "invalid_message", "the first message must be \"auth\"", "invalid_message"},
        {daemon::encodeAuthMessage(expired), 60, "auth_failed", "token expired", "auth_failed"},
    };
    for (const auto& cs : cases) {
        clock.advance(std::chrono::seconds(cs.advance));
        auto c = TunnelClient::connect(url);
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->send(cs.first));
        auto raw = (*c)->read();
        ASSERT_TRUE(raw) << raw.error().text();
        auto err = daemon::parseErrorMessage(*raw);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Type, "error");
        EXPECT_EQ(err->Code, cs.code);
        EXPECT_EQ(err->Message, cs.message);
        // The error message has to arrive before the close frame, so the first read gets the
        // explanation and the second one fails with the close. Code 1008 is the WebSocket status
        // for a policy violation.
        auto end = (*c)->read();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().text(), "closed: 1008 " + cs.closeReason);
    }
    EXPECT_EQ(relay->log->count("connected"), 0u);
    // Four connections were refused, but just the bad and the expired token count as auth_failed;
    // the two wrong first messages do not.
    EXPECT_EQ(relay->log->count("auth_failed"), 2u);
}

TEST_F(RelayTunnel, KeepAliveSendsHeartbeatsPingFramesAndSignedPings) {
    auto o = standardOptions();
    // A one-second interval makes the whole keep-alive round happen within the test's reads.
    o.PingInterval = std::chrono::seconds(1);
    start(std::move(o));
    auto c = connectDev();
    auto heartbeat = c->readType("heartbeat");
    ASSERT_TRUE(heartbeat) << heartbeat.error().text();
    auto ping = c->readType("ping");
    ASSERT_TRUE(ping) << ping.error().text();
    EXPECT_GE(c->pingFrames(), 1);  // the frame goes out between the heartbeat and the ping
    auto verdict = daemon::checkIncomingSignature(*ping, c->sessionKey());
    EXPECT_TRUE(verdict) << verdict.error().text();
    std::string pingId = str(*ping, "ping_id");
    ASSERT_FALSE(pingId.empty());

    // A signed answer is taken; a forged or unsigned one is dropped and logged.
    auto resp = daemon::pingResponseTable(pingId, {});
    ASSERT_TRUE(daemon::signMessage(resp, c->sessionKey()));
    ASSERT_TRUE(c->send(daemon::encodeTable(resp)));
    // The accepted answer is awaited before the bad ones go out, so its log line is known to be
    // there when the lines are counted at the end.
    auto seen = relay->log->waitFor("ping_resp");
    ASSERT_TRUE(seen);
    EXPECT_EQ(str(*seen, "ping_id"), pingId);

    // This one carries a well-formed signature made with the wrong key, while the next has no
    // signature at all. Both must be rejected with a reason that begins the same way.
    auto forged = daemon::pingResponseTable("png_forged", {});
    ASSERT_TRUE(daemon::signMessage(forged, "another key"));
    ASSERT_TRUE(c->send(daemon::encodeTable(forged)));
    ASSERT_TRUE(c->send(daemon::encodeTable(daemon::pingResponseTable("png_unsigned", {}))));
    EXPECT_TRUE(relay->log->waitForCount("rejected", 2, [](const json::object& l) {
        return str(l, "type") == "ping_resp" && str(l, "reason").starts_with("invalid signature");
    }));
    // Counted after both rejections have been logged, when the relay has dealt with all three
    // answers; an earlier count could pass before the bad ones were looked at.
    EXPECT_EQ(relay->log->count("ping_resp"), 1u);
}

TEST_F(RelayTunnel, WebhookWithoutClientOrEndpoint) {
    start(standardOptions());
    // The slug "payments" exists but has no client, which is a 503, while the unknown slug "nope"
    // below is a 404.
    auto res = httpRequest(url, "POST", "/in/payments", "x");
    EXPECT_EQ(res.Status, 503);
    EXPECT_EQ(res.Body, "no client connected for endpoint \"payments\"\n");
    EXPECT_EQ(httpRequest(url, "POST", "/in/nope/x", "x").Status, 404);
    // A client of another account does not take the endpoint, nor does one
    // whose filter leaves it out.
    auto ops = connectAs("ops@example.com", "hunter2");
    // Both clients are kept in variables so that their tunnels stay open during the request; a
    // temporary would be gone before it and the 503 would prove nothing.
    auto filtered = connectDev("/v1/tunnel/connect?endpoints=orders");
    EXPECT_EQ(httpRequest(url, "POST", "/in/payments", "x").Status, 503);
    auto line = relay->log->waitFor("delivery", [](const json::object& l) { return str(l, "outcome") == "no_client"; });
    ASSERT_TRUE(line);
    EXPECT_EQ(line->at("status"), json::value(503));
}

TEST_F(RelayTunnel, DeliveryRoundTripCarriesStatusHeadersAndBody) {
    start(standardOptions());
    auto c = connectDev();
    // The length is given because the text holds a zero byte: 3 for "raw", 1 for the zero, 5 for
    // "bytes" and 1 for 0xff make 10. Without it the string would stop after "raw".
    std::string body("raw\0bytes\xff", 10);
    auto reply = sendWebhook(url, "PUT", "/in/payments/hooks/a?x=1&y=2", body,
                             {{"X-Custom", "one"}, {"Content-Type", "application/octet-stream"}});
    auto deliver = c->readType("deliver");
    ASSERT_TRUE(deliver) << deliver.error().text();
    EXPECT_TRUE(daemon::checkIncomingSignature(*deliver, c->sessionKey()));
    auto p = daemon::parseDeliverPayload(*deliver);
    ASSERT_TRUE(p);
    // A second directory built from the same options supplies the expected id, so equal options
    // must give equal endpoint ids.
    relay::Directory dir(standardOptions());
    EXPECT_TRUE(p->DeliveryID.starts_with("dlv_"));
    EXPECT_TRUE(p->EventID.starts_with("evt_"));
    EXPECT_EQ(p->EndpointID, dir.endpointBySlug("payments")->ID);
    EXPECT_EQ(p->EndpointName, "Payments");
    EXPECT_EQ(p->RuleName, "");
    EXPECT_FALSE(p->Transformed);
    EXPECT_EQ(p->Method, "PUT");
    EXPECT_EQ(p->URL, url + "/in/payments/hooks/a?x=1&y=2");
    // The path given to the client starts after the slug and keeps the query, while the URL above
    // is the full one the sender used.
    EXPECT_EQ(p->Path, "/hooks/a?x=1&y=2");
    EXPECT_EQ(p->Headers["X-Custom"], "one");
    EXPECT_EQ(p->Headers["Content-Type"], "application/octet-stream");
    // The body travels as base64 inside the JSON message, which is how the zero byte and 0xff
    // survive.
    EXPECT_EQ(base64::decodeStd(p->Body).value_or(""), body);

    // The headers mix good and bad ones. The claimed length of 999 must give way to 7, the size of
    // "created"; "Bad Name" has a space, which a header name may not contain; and the line break
    // in X-Split would start a header of its own if it were passed on.
    ASSERT_TRUE(c->send(deliverResponse(*c, *deliver, 201,
                                        {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}, {"Content-Length", "999"},
                                         {"Bad Name", "x"}, {"X-Split", "a\r\nInjected: 1"}},
                                        "created")));
    auto res = reply.get();
    EXPECT_EQ(res.Status, 201);
    EXPECT_EQ(res.Headers["x-reply"], "yes");
    EXPECT_EQ(res.Headers["content-type"], "text/plain");
    EXPECT_EQ(res.Headers["content-length"], "7");
    EXPECT_FALSE(res.Headers.contains("injected"));
    EXPECT_FALSE(res.Headers.contains("x-split"));
    EXPECT_EQ(res.Body, "created");
    auto line = relay->log->waitFor("delivery");
    ASSERT_TRUE(line);
    EXPECT_EQ(str(*line, "outcome"), "answered");
    EXPECT_EQ(str(*line, "delivery_id"), p->DeliveryID);
    EXPECT_EQ(line->at("status"), json::value(201));
}

TEST_F(RelayTunnel, DeliveryPathIsWhatFollowsTheSlug) {
    start(standardOptions());
    auto c = connectDev();
    // Only the slug is cut off and the rest is passed on as sent: %20 stays encoded and a double
    // slash stays double. Where nothing or just a query follows the slug, a "/" is put in front,
    // so "?x=1" becomes "/?x=1".
    const std::pair<std::string, std::string> cases[] = {
        {"/in/payments", "/"},
        {"/in/payments/", "/"},
        {"/in/payments?x=1", "/?x=1"},
        {"/in/payments/a/b%20c", "/a/b%20c"},
        {"/in/payments//x?q", "//x?q"},
    };
    for (const auto& [target, path] : cases) {
        auto reply = sendWebhook(url, "POST", target);
        auto deliver = c->readType("deliver");
        ASSERT_TRUE(deliver);
        EXPECT_EQ(str(*deliver, "path"), path) << target;
        EXPECT_EQ(str(*deliver, "body"), "");
        // The answer has to go out before reply.get(), which blocks until the sender has its
        // response.
        ASSERT_TRUE(c->send(deliverResponse(*c, *deliver, 204, {}, "")));
        EXPECT_EQ(reply.get().Status, 204);
    }
}

TEST_F(RelayTunnel, FailedTimedOutAndForgedResponses) {
    // The one-second limit applies to each webhook in this test, so the steps that expect
    // something other than a 504 must answer at once.
    start(optionsWith(std::chrono::seconds(1)));
    auto c = connectDev();

    // The client's local request failed: 502 with its error text.
    auto reply = sendWebhook(url, "POST", "/in/orders", "{}");
    auto deliver = c->readType("deliver");
    ASSERT_TRUE(deliver);
    // Status 0 comes with the error text because no local response exists. The relay passes that
    // text on as the body with a newline added.
    ASSERT_TRUE(c->send(deliverResponse(*c, *deliver, 0, {}, "", "dial tcp 127.0.0.1:3000: connection refused")));
    auto res = reply.get();
    EXPECT_EQ(res.Status, 502);
    EXPECT_EQ(res.Body, "dial tcp 127.0.0.1:3000: connection refused\n");

    // No answer within the limit: 504.
    reply = sendWebhook(url, "POST", "/in/orders", "{}");
    // The delivery is read though it is left unanswered; otherwise the next readType("deliver")
    // would find this old one instead of its own.
    ASSERT_TRUE(c->readType("deliver"));
    res = reply.get();
    EXPECT_EQ(res.Status, 504);
    EXPECT_EQ(res.Body, "no delivery response within 1 seconds\n");

    // An answer with a bad signature is dropped, so the sender times out too.
    reply = sendWebhook(url, "POST", "/in/orders", "{}");
    deliver = c->readType("deliver");
    ASSERT_TRUE(deliver);
    // The response is built and signed properly first and only its signature is then replaced, so
    // nothing else in it can be the cause of the rejection.
    auto forged = json::parseObject(deliverResponse(*c, *deliver, 200, {}, "ok"));
    ASSERT_TRUE(forged);
    (*forged)["sig"] = std::string(64, '0');
    ASSERT_TRUE(c->send(daemon::encodeTable(*forged)));
    EXPECT_EQ(reply.get().Status, 504);
    ASSERT_TRUE(relay->log->waitFor("rejected", [](const json::object& l) {
        return str(l, "type") == "deliver_resp" && str(l, "reason").starts_with("invalid signature");
    }));

    // A status the sender cannot be given: 502.
    reply = sendWebhook(url, "POST", "/in/orders", "{}");
    deliver = c->readType("deliver");
    ASSERT_TRUE(deliver);
    // HTTP status codes have three digits, so 42 cannot be sent on as one.
    ASSERT_TRUE(c->send(deliverResponse(*c, *deliver, 42, {}, "")));
    EXPECT_EQ(reply.get().Status, 502);

    // Asks for at least one delivery line per outcome, without tying it to a particular webhook.
    for (const char* o : {"error", "timeout"})
        EXPECT_TRUE(relay->log->waitFor("delivery", [o](const json::object& l) { return str(l, "outcome") == o; }))
            << o;
}

TEST_F(RelayTunnel, ClientThatLeavesMidDeliveryGives502AndIsForgotten) {
    start(standardOptions());
    auto c = connectDev();
    auto reply = sendWebhook(url, "POST", "/in/payments", "x");
    // Reading the delivery first makes sure it is under way when the client leaves. Closing
    // earlier could leave the webhook with no client at all, which is a 503 and not the 502 tested
    // here.
    ASSERT_TRUE(c->readType("deliver"));
    c->close();
    auto res = reply.get();
    EXPECT_EQ(res.Status, 502);
    EXPECT_EQ(res.Body, "the tunnel closed before the delivery was answered\n");
    // The relay must have noticed the departure before the last webhook is sent, which is then
    // answered as if no client had ever connected.
    auto line = relay->log->waitFor("disconnected");
    ASSERT_TRUE(line);
    EXPECT_NE(str(*line, "reason").find("closed by the client (1000)"), std::string::npos) << str(*line, "reason");
    EXPECT_EQ(httpRequest(url, "POST", "/in/payments", "x").Status, 503);
}

TEST_F(RelayTunnel, NewestClientOfTheAccountTakesTheDelivery) {
    start(standardOptions());
    auto first = connectDev();
    // connectDev() returns after auth_ok, so this client is certain to be the newer one. Neither
    // has an endpoint filter, so both could take the delivery.
    auto second = connectDev();
    auto reply = sendWebhook(url, "POST", "/in/payments", "x");
    auto deliver = second->readType("deliver");
    ASSERT_TRUE(deliver);
    ASSERT_TRUE(second->send(deliverResponse(*second, *deliver, 200, {}, "second")));
    EXPECT_EQ(reply.get().Body, "second");
}

}  // namespace

namespace {

TEST_F(RelayTunnel, SilentConnectionsAreClosed) {
    auto o = standardOptions();
    o.AuthTimeout = std::chrono::seconds(1);
    o.IdleTimeout = std::chrono::seconds(1);
    start(std::move(o));
    // No "auth" at all.
    auto quiet = TunnelClient::connect(url);
    ASSERT_TRUE(quiet);
    auto end = (*quiet)->read(std::chrono::seconds(10));
    ASSERT_FALSE(end);
    // "timeout" is the text for the client's own read giving up after 10 seconds. Any other error
    // means that the connection itself ended, which is what the relay has to bring about.
    EXPECT_NE(end.error().text(), "timeout");
    // Authenticated, then nothing: no message, no pong.
    auto c = connectDev();
    end = c->read(std::chrono::seconds(10));
    ASSERT_FALSE(end);
    EXPECT_NE(end.error().text(), "timeout");
    auto line = relay->log->waitFor("disconnected");
    ASSERT_TRUE(line);
    EXPECT_EQ(str(*line, "reason"), "nothing heard for 1 seconds");
    // A client that never sends "auth" is closed without being logged as a failed sign-in.
    EXPECT_EQ(relay->log->count("auth_failed"), 0u);
}

}  // namespace
