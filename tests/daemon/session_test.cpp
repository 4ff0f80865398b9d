// The tunnel session against a scriptable fake service on loopback.
#include "daemon/session.hpp"

#include <gtest/gtest.h>

#include "daemon/credentials.hpp"
#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "daemon/supervisor.hpp"
#include "daemon/sysinfo.hpp"
#include "daemon/util/base64.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/json_fields.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tunnel_session.hpp"
#include "tests/support/wait.hpp"

using namespace quillfen;
using namespace quillfen::daemon;
using namespace quillfen::testing;
using namespace std::chrono_literals;

namespace {

// Raw key bytes. Tests hand them to AuthScript::ok and use the same bytes to check what the client
// signed.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// One service, one home directory and one client session for a test. Members are destroyed in
// reverse order, so the runner goes before the home directory and the service it uses.
struct Session {
    FakeService svc;
    TempHome home;  // a daemon id save lands here
    std::unique_ptr<SessionRunner> run;
    std::shared_ptr<FakeConnection> conn;

    // Starts a session with `script` as the service's answer to "auth" and
    // waits for its connection.
    void start(AuthScript script, SessionLimits limits = quickLimits(), Credentials creds = {}, Config cfg = {},
               std::string localBaseURL = "http://127.0.0.1:9") {
        // Must come before the runner is built: constructing the runner is enough to make it
        // connect, and the service answers "auth" from this script.
        svc.setAuthScript(std::move(script));
        SessionParams p;
        p.tunnelURL = svc.tunnelURL();
        p.localBaseURL = std::move(localBaseURL);
        p.name = "test-box";
        p.limits = limits;
        // Fills in a token and a version when the test gave none, so a test names just the fields
        // it cares about. An empty token therefore cannot be tested through start().
        if (creds.AccessToken.empty()) creds.AccessToken = "tok-1";
        if (cfg.Version.empty()) cfg.Version = "11/merge";
        run = std::make_unique<SessionRunner>(p, cfg, creds);
        conn = svc.nextConnection();
        // ASSERT_TRUE needs a function returning void, and it returns from start(), not from the
        // calling test.
        ASSERT_TRUE(conn) << "no connection";
    }

    EventLog& events() { return run->events; }

    // Waits for the session to end and gives its error. On a timeout it records a failure and
    // returns a placeholder error, so callers can compare the text without checking for a missing
    // value.
    Error ended(std::chrono::milliseconds timeout = 10s) {
        auto err = run->result(timeout);
        EXPECT_TRUE(err.has_value()) << "the session is still running";
        return err.value_or(Error("still running"));
    }

    // Builds a small POST delivery. The event id is derived from the delivery id, so "good2"
    // becomes "evt_good2", the value to look for in Received events. The body travels as base64.
    deliverPayload delivery(std::string id, std::string path = "/hook") {
        deliverPayload d;
        d.DeliveryID = std::move(id);
        d.EventID = "evt_" + d.DeliveryID;
        d.Method = "POST";
        d.Path = std::move(path);
        d.Body = base64::encodeStd("{}");
        return d;
    }
};

}  // namespace

TEST(SessionHandshake, HeadersAndAuthMessage) {
    Session s;
    Credentials creds;
    creds.AccessToken = "tok-abc";
    creds.DaemonID = "dmn_stored";
    Config cfg;
    cfg.Version = "7/test";
    s.start(AuthScript::ok("dmn_stored"), quickLimits(), creds, cfg);
    EXPECT_EQ(s.conn->target(), "/v1/tunnel/connect");
    EXPECT_EQ(s.conn->header("X-Daemon-Name"), "test-box");
    EXPECT_EQ(s.conn->header("X-Daemon-Hostname"), machineHostname());
    EXPECT_EQ(s.conn->header("X-Daemon-Os"), std::string(kBuildPlatform));
    EXPECT_EQ(s.conn->header("X-Daemon-Version"), "7/test");
    // The token goes in the auth message, so no header may carry it, neither Authorization nor the
    // WebSocket subprotocol.
    EXPECT_FALSE(s.conn->hasHeader("Authorization"));
    EXPECT_FALSE(s.conn->hasHeader("Sec-WebSocket-Protocol"));
    EXPECT_FALSE(s.conn->hasHeader("Sec-WebSocket-Extensions"));
    // Walks the header list and compares the name exactly, so a spelling such as "X-Daemon-OS"
    // fails here whatever header() accepts.
    bool canonicalOs = false;
    for (const auto& [k, v] : s.conn->headers()) canonicalOs |= k == "X-Daemon-Os";
    EXPECT_TRUE(canonicalOs);

    auto auth = s.conn->authMessage();
    ASSERT_TRUE(auth);
    std::vector<std::string> keys;
    for (const auto& m : *auth) keys.emplace_back(m.key());
    // Comparing vectors pins the order of the keys as well as their set: an added, missing or
    // moved key fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "token", "daemon_id", "system_info"}));
    EXPECT_EQ(str(*auth, "type"), "auth");
    EXPECT_EQ(str(*auth, "token"), "tok-abc");
    EXPECT_EQ(str(*auth, "daemon_id"), "dmn_stored");
    ASSERT_TRUE(auth->at("system_info").is_object());
    EXPECT_EQ(str(auth->at("system_info").as_object(), "os"), std::string(kBuildOS));
    EXPECT_TRUE(s.events().waitFor<event::Connected>());
}

// start() fills in a token but leaves the daemon id empty. The key must then be absent, not sent
// as an empty text.
TEST(SessionHandshake, NoStoredDaemonIdLeavesTheKeyOut) {
    Session s;
    s.start(AuthScript::ok("dmn_new"));
    auto auth = s.conn->authMessage();
    ASSERT_TRUE(auth);
    EXPECT_FALSE(auth->contains("daemon_id"));
}

TEST(SessionHandshake, FailedHandshakesEndWithTheirTexts) {
    struct Case {
        const char* name;
        AuthScript script;
        std::string want;        // exact text, or a prefix when `prefix` is set
        bool prefix = false;
        bool authError = false;  // counted by the supervisor as an authentication failure
    };
    SessionLimits limits = quickLimits();
    // Keeps the case without an answer short; the other cases get their answer straight from the
    // script.
    limits.authAnswer = 300ms;
    const std::vector<Case> cases = {
        {"error answer", AuthScript::error("auth_failed", "token expired"), "auth rejected: auth_failed - token expired",
         false, true},
        {"another type", AuthScript::raw(R"({"type":"ping","ping_id":"x"})"), "unexpected auth response type: ping"},
        {"not JSON", AuthScript::raw("hello"), "parse auth response: ", true},
        {"type not a text", AuthScript::raw(R"({"type":5})"), "parse auth response: ", true},
        {"no answer in time", AuthScript::silence(), "auth response: i/o timeout"},
        {"close frame with auth_failed", AuthScript::closeWith(1008, "auth_failed"),
         "auth response: websocket: close 1008 (policy violation): auth_failed", false, true},
    };
    // A new Session for each case, because a runner carries one session from connection to final
    // error.
    for (const auto& c : cases) {
        Session s;
        s.start(c.script, limits);
        Error err = s.ended();
        if (c.prefix) {
            // rfind with position 0 matches at the very start or not at all, so a result of 0
            // means "begins with". It serves the parse errors, whose tail comes from the JSON
            // parser.
            EXPECT_EQ(err.text().rfind(c.want, 0), 0u) << c.name << ": " << err.text();
        } else {
            EXPECT_EQ(err.text(), c.want) << c.name;
        }
        // An error answer and a close frame with auth_failed count as authentication failures. A
        // malformed, unexpected or late answer does not, even though it also ends the handshake.
        EXPECT_EQ(isAuthError(err), c.authError) << c.name;
        EXPECT_EQ(s.events().count("connected"), 0u) << c.name;
    }
}

// Builds the runner by hand, since Session::start() asserts that a connection arrives and a
// refused upgrade gives none.
TEST(SessionHandshake, RefusedUpgradeIsADialFailure) {
    FakeService svc;
    svc.refuseHandshakes(403, "no");
    SessionParams p;
    p.tunnelURL = svc.tunnelURL();
    p.name = "x";
    p.limits = quickLimits();
    SessionRunner run(p, Config{}, Credentials{});
    auto err = run.result();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text().rfind("websocket dial: ", 0), 0u) << err->text();
    EXPECT_NE(err->text().find("403"), std::string::npos) << err->text();
    // The dial error wraps its cause, which must stay reachable through inner() and not just as
    // text.
    ASSERT_NE(err->inner(), nullptr);
    EXPECT_TRUE(run.events.kinds().empty());
}

TEST(SessionHandshake, UnsignedSession) {
    Session s;
    s.start(AuthScript::ok("dmn_1"));
    auto connected = s.events().waitFor<event::Connected>();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->Name, "test-box");
    EXPECT_EQ(connected->DaemonID, "dmn_1");
    // An empty Secure marks a session for which the service sent no key.
    EXPECT_EQ(connected->Secure, "");
    // Heartbeats go out bare, each followed by a ping frame.
    auto hb = s.conn->receiveType("heartbeat");
    ASSERT_TRUE(hb) << hb.error().text();
    // Comparing the whole text also proves that no nonce, ts or sig was added.
    EXPECT_EQ(json::write(*hb), R"({"type":"heartbeat"})");
    // Frames arrive in order, so by the second heartbeat the ping frame that followed the first
    // has been counted.
    ASSERT_TRUE(s.conn->receiveType("heartbeat"));
    EXPECT_GE(s.conn->pingFrames(), 1);
    // Incoming messages are not checked, whatever envelope they carry.
    ASSERT_TRUE(s.conn->sendJson(json::object{{"type", "ping"}, {"ping_id", "p-unsigned"}, {"sig", "zz"}}));
    auto resp = s.conn->receiveType("ping_resp");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_FALSE(resp->contains("sig"));
    EXPECT_FALSE(resp->contains("nonce"));
    EXPECT_FALSE(resp->contains("ts"));
}

TEST(SessionHandshake, SignedSession) {
    Session s;
    s.start(AuthScript::ok("dmn_1", kKey));
    auto connected = s.events().waitFor<event::Connected>();
    ASSERT_TRUE(connected);
    // Secure carries the key's fingerprint of eight hex digits, never the key itself.
    EXPECT_EQ(connected->Secure, sessionKeyFingerprint(kKey));
    EXPECT_EQ(connected->Secure.size(), 8u);
    auto hb = s.conn->receiveType("heartbeat");
    ASSERT_TRUE(hb);
    // Verifies the client's message with the function that checks incoming ones, as both
    // directions share one envelope format.
    EXPECT_TRUE(checkIncomingSignature(*hb, kKey)) << json::write(*hb);
}

TEST(SessionHandshake, UndecodableKeyRunsUnsignedWithTheFingerprintOfNothing) {
    Session s;
    AuthScript script = AuthScript::ok("dmn_1", kKey);
    // The first character is already outside the base64 alphabet, so decoding yields no bytes and
    // the session runs with an empty key.
    script.SessionKeyText = "!!!not base64!!!";
    s.start(script);
    auto connected = s.events().waitFor<event::Connected>();
    ASSERT_TRUE(connected);
    // The value sessionKeyFingerprint gives for an empty key. Secure is thus filled in although
    // nothing is signed, unlike in a session that was sent no key, where it is empty.
    EXPECT_EQ(connected->Secure, "e3b0c442");
    auto hb = s.conn->receiveType("heartbeat");
    ASSERT_TRUE(hb);
    EXPECT_EQ(json::write(*hb), R"({"type":"heartbeat"})");
    // An unsigned delivery gets through and raises no security event, so the empty key switches
    // off checking as well as signing.
    ASSERT_TRUE(s.conn->sendDeliver(s.delivery("d-plain"), Signature::None));
    EXPECT_TRUE(s.events().waitFor<event::Received>());
    EXPECT_EQ(s.events().count("security"), 0u);
}

TEST(SessionHandshake, SavesANewDaemonIdOnlyWhenItChanged) {
    {
        // The inner scope ends this Session and its temporary home, so the loop below starts
        // without a saved credentials file.
        Session s;
        Credentials creds;
        creds.AccessToken = "tok-1";
        creds.RefreshToken = "ref-1";
        creds.DaemonID = "dmn_old";
        s.start(AuthScript::ok("dmn_new"), quickLimits(), creds);
        ASSERT_TRUE(s.events().waitFor<event::Connected>());
        // The session is ended before its credentials and the saved file are read, so neither can
        // still be changing.
        s.run->cancel();
        s.ended();
        EXPECT_EQ(s.run->creds().DaemonID, "dmn_new");
        auto saved = LoadCredentials();
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(saved->DaemonID, "dmn_new");
        // Saving the new id must keep the other credentials, here the refresh token.
        EXPECT_EQ(saved->RefreshToken, "ref-1");
    }
    // Neither answer is a change: "dmn_same" equals the stored id and "" brings none. The stored
    // id stays and no file is written.
    for (std::string answer : {"dmn_same", ""}) {
        Session s;
        Credentials creds;
        creds.AccessToken = "tok-1";
        creds.DaemonID = "dmn_same";
        s.start(AuthScript::ok(answer), quickLimits(), creds);
        auto connected = s.events().waitFor<event::Connected>();
        ASSERT_TRUE(connected);
        // Connected reports the id as the service sent it, so it is empty for the second answer
        // while the credentials keep "dmn_same".
        EXPECT_EQ(connected->DaemonID, answer);
        s.run->cancel();
        s.ended();
        EXPECT_EQ(s.run->creds().DaemonID, "dmn_same");
        EXPECT_FALSE(TempHome::exists(CredentialsPath())) << "answer '" << answer << "'";
    }
}

TEST(SessionSignatures, DeliveriesWithBadMissingOrReplayedSignaturesAreDropped) {
    Session s;
    s.start(AuthScript::ok("dmn_1", kKey));
    ASSERT_TRUE(s.events().waitFor<event::Connected>());
    ASSERT_TRUE(s.conn->sendDeliver(s.delivery("good"), Signature::Valid));
    ASSERT_TRUE(s.events().waitFor<event::Received>());
    const Signature bad[] = {Signature::BadMac,         Signature::UpperCaseMac,    Signature::MissingSig,
                             Signature::None,           Signature::StaleTimestamp,  Signature::FutureTimestamp,
                             Signature::QuotedTimestamp, Signature::ReplayLastNonce};
    // The bad deliveries share the id "bad", so one that slipped through would raise the received
    // count checked at the end.
    for (Signature how : bad) ASSERT_TRUE(s.conn->sendDeliver(s.delivery("bad"), how));
    // Waits for one security event per bad delivery, eight here. Waiting for the count makes sure
    // that all of them were handled before the messages are compared.
    ASSERT_TRUE(s.events().waitForCount("security", std::size(bad)));
    for (const auto& e : s.events().all<event::Security>()) EXPECT_EQ(e.Message, "rejected message with invalid signature");
    // The session goes on, and a fresh signed delivery still passes.
    ASSERT_TRUE(s.conn->sendDeliver(s.delivery("good2"), Signature::Valid));
    ASSERT_TRUE(s.events().waitFor<event::Received>([](const event::Received& e) { return e.Request.EventID == "evt_good2"; }));
    // "good" and "good2" and nothing else, which shows that the rejected deliveries never got as
    // far as a Received event.
    EXPECT_EQ(s.events().count("received"), 2u);
    EXPECT_EQ(s.events().count("security"), std::size(bad));
    // With a zero timeout, result() just polls; an empty answer means the session is still
    // running.
    EXPECT_FALSE(s.run->result(0ms));
}

TEST(SessionPings, AnsweredSignedWithAFreshInventory) {
    Session s;
    s.start(AuthScript::ok("dmn_1", kKey));
    ASSERT_TRUE(s.events().waitFor<event::Connected>());
    const std::string longId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    ASSERT_TRUE(s.conn->sendPing(longId));
    auto resp = s.conn->receiveType("ping_resp");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(str(*resp, "ping_id"), longId);
    ASSERT_TRUE(resp->at("system_info").is_object());
    EXPECT_EQ(str(resp->at("system_info").as_object(), "arch"), std::string(kBuildArch));
    EXPECT_TRUE(checkIncomingSignature(*resp, kKey));
    auto ping = s.events().waitFor<event::Ping>();
    ASSERT_TRUE(ping);
    // The event shows the first eight characters of the id, while the answer above returns all 36.
    EXPECT_EQ(ping->Message, "0f8fad5b");

    // An id shorter than eight characters must come through whole.
    ASSERT_TRUE(s.conn->sendPing("abcde"));
    ASSERT_TRUE(s.events().waitFor<event::Ping>([](const event::Ping& e) { return e.Message == "abcde"; }));
}

TEST(SessionPings, EmptyIdsAndBadSignaturesAreNotAnswered) {
    Session s;
    s.start(AuthScript::ok("dmn_1", kKey));
    ASSERT_TRUE(s.events().waitFor<event::Connected>());
    // An empty id is dropped silently: it gets no answer and no Ping event, and the two security
    // events below belong to "forged" and "replayed".
    ASSERT_TRUE(s.conn->sendPing(""));
    ASSERT_TRUE(s.conn->sendPing("forged", Signature::BadMac));
    ASSERT_TRUE(s.conn->sendPing("p-ok"));
    // Repeats the nonce of "p-ok", which the session has just accepted, so the message is refused
    // although it is otherwise correctly signed.
    ASSERT_TRUE(s.conn->sendPing("replayed", Signature::ReplayLastNonce));
    ASSERT_TRUE(s.conn->sendPing("last"));
    ASSERT_TRUE(s.events().waitFor<event::Ping>([](const event::Ping& e) { return e.Message == "last"; }));
    ASSERT_TRUE(s.events().waitForCount("security", 2));
    for (const auto& e : s.events().all<event::Security>()) EXPECT_EQ(e.Message, "rejected ping with invalid signature");
    // Collects answers until 200 ms pass without one, so an answer to a rejected ping would turn
    // up here too.
    std::vector<std::string> answered;
    while (auto r = s.conn->receiveType("ping_resp", 200ms)) answered.push_back(str(*r, "ping_id"));
    // Sorted because the order of the answers is not part of what is checked.
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"last", "p-ok"}));
    EXPECT_EQ(s.events().count("ping"), 2u);
}

TEST(SessionServing, NoticesAndOddMessagesDoNotEndTheSession) {
    HttpTestServer local([](const TestHttpRequest&) { return TestHttpReply{}; });
    Session s;
    // Points deliveries at the local test server; the default base URL of start() has no server
    // behind it in these tests.
    s.start(AuthScript::ok("dmn_1"), quickLimits(), {}, {}, "http://127.0.0.1:" + std::to_string(local.port()));
    ASSERT_TRUE(s.events().waitFor<event::Connected>());
    ASSERT_TRUE(s.conn->sendError("rate_limited", "slow down"));
    auto notice = s.events().waitFor<event::ServerError>();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Message, "slow down");
    EXPECT_EQ(notice->Code, "rate_limited");

    // Text that is not JSON, an unknown type and a heartbeat are passed over without an event. The
    // deliver message with a number as header value is the one that raises an error, hence the
    // count of 1 at the end.
    ASSERT_TRUE(s.conn->send("not json at all"));
    ASSERT_TRUE(s.conn->send(R"({"type":"mystery"})"));
    ASSERT_TRUE(s.conn->sendHeartbeat());
    ASSERT_TRUE(s.conn->send(R"({"type":"deliver","delivery_id":"d-bad","headers":{"a":1}})"));
    auto parseError = s.events().waitFor<event::Error>();
    ASSERT_TRUE(parseError);
    EXPECT_EQ(parseError->Message.rfind("failed to parse deliver message: ", 0), 0u) << parseError->Message;
    // Binary data messages are read as JSON too.
    deliverPayload d = s.delivery("d-bin", "/bin");
    ASSERT_TRUE(s.conn->sendBinary(json::write(toJson(d))));
    auto resp = s.conn->receiveType("deliver_resp");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(str(*resp, "delivery_id"), "d-bin");
    // The status comes from the local server's default reply, so the delivery made the full trip
    // after all the odd messages before it.
    EXPECT_EQ(resp->at("status_code").as_int64(), 200);
    EXPECT_FALSE(s.run->result(0ms));
    EXPECT_EQ(s.events().count("error"), 1u);
}

TEST(SessionServing, ServicePingFramesAreAnsweredWithPongs) {
    Session s;
    s.start(AuthScript::ok("dmn_1"));
    ASSERT_TRUE(s.events().waitFor<event::Connected>());
    ASSERT_TRUE(s.conn->sendPingFrame("hi"));
    // Waits for the count to move but does not judge it; the next line does.
    quillfen::testing::waitUntil([&] { return s.conn->pongFrames() > 0; }, 5s);
    EXPECT_GE(s.conn->pongFrames(), 1);
}

TEST(SessionServing, ASilentServiceEndsTheSessionAtTheReadDeadline) {
    Session s;
    SessionLimits limits = quickLimits();
    // Nothing arrives after the auth answer, so the read gives up after 400 ms, well within the 10
    // s that ended() waits.
    limits.readDeadline = 400ms;
    AuthScript script = AuthScript::ok("dmn_1");
    script.StopReadingAfterAuth = true;  // no pongs either
    s.start(script, limits);
    Error err = s.ended();
    EXPECT_EQ(err.text(), "read: i/o timeout");
    // A read timeout must not look like a rejected login, which the supervisor counts separately.
    EXPECT_FALSE(isAuthError(err));
}

TEST(SessionServing, MessagesAndPongsKeepTheSessionAlive) {
    Session s;
    SessionLimits limits = quickLimits();
    limits.readDeadline = 1500ms;
    // At one keep-alive per 100 ms, 40 ping frames take about 4 s, more than twice the 1500 ms
    // deadline. Without pongs moving the deadline, the session would end during the wait.
    limits.keepAlive = 100ms;
    s.start(AuthScript::ok("dmn_1"), limits);
    ASSERT_TRUE(s.events().waitFor<event::Connected>());
    // Pongs to the client's ping frames alone carry it well past the deadline.
    quillfen::testing::waitUntil([&] { return s.conn->pingFrames() >= 40 || s.run->result(0ms); }, 30s);
    // The streamed text is evaluated only when the check fails, that is, when result() holds an
    // error to read.
    EXPECT_FALSE(s.run->result(0ms)) << s.run->result(0ms)->text();
    // Service heartbeats move the deadline too.
    s.conn->stopReading();
    // One every 100 ms for 4 s (the time passing is what is tested here).
    for (int i = 0; i < 40; ++i) {
        // The service no longer reads, so no pongs go back and these heartbeats alone have to move
        // the deadline.
        ASSERT_TRUE(s.conn->sendHeartbeat());
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(s.run->result(0ms));
    // Once the heartbeats stop nothing moves the deadline any more, and the session ends as with a
    // silent service.
    Error err = s.ended();
    EXPECT_EQ(err.text(), "read: i/o timeout");
}

TEST(SessionServing, CancellingEndsTheSessionAtOnce) {
    Session s;
    s.start(AuthScript::ok("dmn_1"), SessionLimits{});  // the product's limits: 70 s of read deadline
    ASSERT_TRUE(s.events().waitFor<event::Connected>());
    s.run->cancel();
    // ended() waits 10 s, far less than the 70 s deadline, so it can succeed only if the cancel
    // itself broke off the read.
    Error err = s.ended();
    EXPECT_EQ(err.text(), "read: connection closed");
    EXPECT_TRUE(s.conn->waitClosed());
}

TEST(SessionServing, CancellingDuringTheHandshake) {
    Session s;
    s.start(AuthScript::silence(), SessionLimits{});
    // Waiting for the auth message puts the cancel in the stage where the client awaits the
    // answer. The error then starts with "auth response:", not "read:".
    ASSERT_TRUE(s.conn->authMessage());
    s.run->cancel();
    EXPECT_EQ(s.ended().text(), "auth response: connection closed");
}

TEST(SessionServing, ACloseFrameEndsTheReadWithItsReason) {
    Session s;
    s.start(AuthScript::ok("dmn_1"));
    ASSERT_TRUE(s.events().waitFor<event::Connected>());
    ASSERT_TRUE(s.conn->close(4001, "auth_failed"));
    Error err = s.ended();
    EXPECT_EQ(err.text().rfind("read: websocket: close 4001", 0), 0u) << err.text();
    EXPECT_NE(err.text().find("auth_failed"), std::string::npos);
    // The reason auth_failed makes it an authentication error after connecting too, and with code
    // 4001 as well as the 1008 of the handshake case.
    EXPECT_TRUE(isAuthError(err));
}

TEST(SessionServing, ADeliveryOutlivingItsSessionReportsTheLostResponse) {
    // Holds back the local server's reply until the session is gone. The shared future lets copies
    // of the handler wait on the same promise, and the 10 s cap lets the handler return if the
    // test stops early.
    std::promise<void> release;
    auto released = release.get_future().share();
    HttpTestServer local([released](const TestHttpRequest&) {
        released.wait_for(10s);
        return TestHttpReply{};
    });
    Session s;
    s.start(AuthScript::ok("dmn_1"), quickLimits(), {}, {}, "http://127.0.0.1:" + std::to_string(local.port()));
    ASSERT_TRUE(s.events().waitFor<event::Connected>());
    ASSERT_TRUE(s.conn->sendDeliver(s.delivery("d-late"), Signature::None));
    // The request has to be in the handler before the connection drops, or there would be no
    // delivery left to outlive the session.
    ASSERT_TRUE(local.waitForRequests(1));
    s.conn->drop();
    Error err = s.ended();
    EXPECT_EQ(err.text().rfind("read: ", 0), 0u) << err.text();
    // Released only after the session has ended, so the response is ready when there is no
    // connection to carry it.
    release.set_value();
    auto lost = s.events().waitFor<event::Error>();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->Message, "failed to send delivery response: connection closed");
    // "delivered" precedes "error" because the local request itself succeeded; what failed was
    // sending its result back.
    EXPECT_EQ(s.events().kinds(), (std::vector<std::string>{"connected", "received", "delivered", "error"}));
}
