// The scriptable fake service that the tunnel client's tests stand on.
#include "tests/support/fake_service.hpp"

#include <gtest/gtest.h>

#include "tests/relay/harness.hpp"
#include "tests/support/json_fields.hpp"

using namespace quillfen;
using namespace quillfen::testing;
using quillfen::relaytest::TunnelClient;

namespace {

TEST(FakeService, RefusesHandshakesWithTheStatusAndStillCapturesThem) {
    FakeService svc;
    // Set before the client connects, because a refusal applies only to upgrades that arrive after
    // the call.
    svc.refuseHandshakes(403, "go away");
    auto c = TunnelClient::connect(svc.serverURL(), "/v1/tunnel/connect?endpoints=a", {{"X-Daemon-Name", "n1"}});
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text().find("(403)"), std::string::npos) << c.error().text();
    auto conn = svc.nextConnection();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->refused());
    EXPECT_EQ(conn->target(), "/v1/tunnel/connect?endpoints=a");
    // Sent as "X-Daemon-Name" and looked up in lower case, so this also pins the case-insensitive
    // header lookup.
    EXPECT_EQ(conn->header("x-daemon-name"), "n1");
    EXPECT_FALSE(conn->hasHeader("Authorization"));

    svc.refuseHandshakes(0);
    EXPECT_TRUE(TunnelClient::connect(svc.serverURL()));
    auto accepted = svc.nextConnection();  // recorded once the service's side of the upgrade is done
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(accepted->refused());
    // The refused attempt counts as well: one refusal plus one accepted connection make 2.
    EXPECT_EQ(svc.connectionCount(), 2);
}

TEST(FakeService, AnswersAuthAsScriptedAndSignsWithTheKeyItHandedOut) {
    FakeService svc;
    svc.setAuthScript(AuthScript::ok("dmn_fake", "k3y-bytes"));
    auto c = TunnelClient::connect(svc.serverURL());
    ASSERT_TRUE(c);
    auto ok = (*c)->authenticate("tok-1", "dmn_old");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(str(*ok, "daemon_id"), "dmn_fake");
    // The key travels in Base64 inside "auth_ok"; the comparison is with the raw bytes, so
    // encoding and decoding must cancel out. The signing checks below verify with these same
    // bytes.
    EXPECT_EQ((*c)->sessionKey(), "k3y-bytes");
    auto conn = svc.nextConnection();
    ASSERT_TRUE(conn);
    auto auth = conn->authMessage();
    ASSERT_TRUE(auth);
    EXPECT_EQ(str(*auth, "token"), "tok-1");
    EXPECT_EQ(str(*auth, "daemon_id"), "dmn_old");

    struct Case {
        Signature how;
        bool accepted;
    };
    // The order matters: Valid comes first to give a nonce that can be replayed, and
    // ReplayLastNonce comes last. The replay is expected to verify, because its signature and "ts"
    // are right and the call gets only the message and the key, so a repeated nonce does not fail
    // it.
    const Case cases[] = {
        {Signature::Valid, true},          {Signature::BadMac, false},
        {Signature::UpperCaseMac, false},  {Signature::MissingSig, false},
        {Signature::StaleTimestamp, false}, {Signature::FutureTimestamp, false},
        {Signature::QuotedTimestamp, false}, {Signature::ReplayLastNonce, true},
    };
    std::string previousNonce;
    for (const auto& cs : cases) {
        ASSERT_TRUE(conn->sendPing("p1", cs.how));
        auto ping = (*c)->readType("ping");
        ASSERT_TRUE(ping) << ping.error().text();
        EXPECT_EQ(str(*ping, "ping_id"), "p1");
        // The check runs on the parsed message written out again, so a "ts" sent as a JSON string
        // is still a string when it is verified.
        EXPECT_EQ(daemon::verifyIncomingMessage(json::write(*ping), "k3y-bytes"), cs.accepted)
            << static_cast<int>(cs.how) << " " << json::write(*ping);
        if (cs.how == Signature::Valid) {
            previousNonce = str(*ping, "nonce");
        } else if (cs.how == Signature::ReplayLastNonce) {
            // Six badly signed or badly timed pings lie between the valid one and this one, so the
            // match also shows that they did not replace the remembered nonce.
            EXPECT_EQ(str(*ping, "nonce"), previousNonce);
        }
    }
    // Kept out of the table because the point here is the missing envelope fields, not the result
    // of verification.
    ASSERT_TRUE(conn->sendPing("p2", Signature::None));
    auto bare = (*c)->readType("ping");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->contains("sig"));
    EXPECT_FALSE(bare->contains("nonce"));
}

// A script holds for connections arriving after it is set, so each step sets the script first and
// then connects anew. The client uses sendAuth and read instead of authenticate to see the
// service's answer as raw text.
TEST(FakeService, ScriptedRefusalsAndCloses) {
    FakeService svc;
    svc.setAuthScript(AuthScript::error("auth_failed", "token expired"));
    auto c = TunnelClient::connect(svc.serverURL());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->sendAuth("t"));
    auto raw = (*c)->read();
    ASSERT_TRUE(raw);
    // Compared as whole text, which fixes the order of the members and the compact form, not just
    // the values.
    EXPECT_EQ(*raw, R"({"type":"error","code":"auth_failed","message":"token expired"})");

    svc.setAuthScript(AuthScript::closeWith(4001, "auth_failed"));
    c = TunnelClient::connect(svc.serverURL());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->sendAuth("t"));
    auto closed = (*c)->read();
    ASSERT_FALSE(closed);
    // A close frame reaches the reader as an error made of "closed: ", the code and the reason;
    // the drop test further down relies on this prefix.
    EXPECT_EQ(closed.error().text(), "closed: 4001 auth_failed");

    svc.setAuthScript(AuthScript::raw(R"({"type":"ping","ping_id":"x"})"));
    c = TunnelClient::connect(svc.serverURL());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->sendAuth("t"));
    raw = (*c)->read();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, R"({"type":"ping","ping_id":"x"})");
}

// No script is set, so the service stays in Manual mode and the test plays its side of the
// conversation by hand.
TEST(FakeService, ManualConversationPingFramesAndEndings) {
    FakeService svc;
    auto c = TunnelClient::connect(svc.serverURL());
    ASSERT_TRUE(c);
    auto conn = svc.nextConnection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*c)->sendAuth("t"));
    auto first = conn->receiveType("auth");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(conn->receive(std::chrono::milliseconds(50)).error().text(), "timeout");  // silence by default
    ASSERT_TRUE(conn->sendAuthOk("dmn_2"));
    ASSERT_TRUE((*c)->readType("auth_ok"));

    // A ping frame is answered by the client's reads; the fake counts the pong.
    ASSERT_TRUE(conn->sendPingFrame());
    // The heartbeat gives the client a message to wait for. Frames keep their order, so once it
    // has been read the ping sent before it has been handled and the count is exactly 1.
    ASSERT_TRUE(conn->sendHeartbeat());
    ASSERT_TRUE((*c)->readType("heartbeat"));
    EXPECT_EQ((*c)->pingFrames(), 1);
    ASSERT_TRUE((*c)->send(R"({"type":"heartbeat"})"));
    ASSERT_TRUE(conn->receiveType("heartbeat"));  // the pong came before it on the same connection
    EXPECT_EQ(conn->pongFrames(), 1);

    (*c)->close();
    EXPECT_TRUE(conn->waitClosed());
    ASSERT_TRUE(conn->clientClose());
    EXPECT_EQ(conn->clientClose()->Code, 1000);
    // The queue is empty by now, so the ended connection must be reported as "closed" instead of
    // "timeout".
    EXPECT_EQ(conn->receive().error().text(), "closed");
    EXPECT_FALSE(conn->send("late"));

    // A dropped connection ends without a close frame.
    auto c2 = TunnelClient::connect(svc.serverURL());
    ASSERT_TRUE(c2);
    auto conn2 = svc.nextConnection();
    ASSERT_TRUE(conn2);
    conn2->drop();
    auto end = (*c2)->read();
    ASSERT_FALSE(end);
    // Without a close frame there is no code to report, so the error must lack the "closed:"
    // prefix.
    EXPECT_FALSE(end.error().text().starts_with("closed:")) << end.error().text();
}

TEST(FakeService, SendsPingFramesOnATimerAndCanGoSilent) {
    FakeService svc;
    AuthScript script = AuthScript::ok("dmn_3");
    // Only reading stops: the service still answers "auth" and can still send, which the ping
    // timer below depends on.
    script.StopReadingAfterAuth = true;
    svc.setAuthScript(script);
    auto c = TunnelClient::connect(svc.serverURL());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->authenticate("t"));
    auto conn = svc.nextConnection();
    ASSERT_TRUE(conn);

    conn->setPingFrameInterval(std::chrono::milliseconds(10));
    // The client notices ping frames only while it reads, and they never surface as messages, so
    // each read is expected to time out. At one ping every 10 ms the first 50 ms read usually
    // suffices; 100 rounds allow about 5 s on a slow machine.
    for (int i = 0; i < 100 && (*c)->pingFrames() < 2; ++i)
        EXPECT_EQ((*c)->read(std::chrono::milliseconds(50)).error().text(), "timeout");
    EXPECT_GE((*c)->pingFrames(), 2);
    conn->setPingFrameInterval(std::chrono::milliseconds(0));
    (void)(*c)->read(std::chrono::milliseconds(50));  // a frame already on its way
    // Taken after the draining read, so a ping already sent when the timer stopped does not count
    // as a new one.
    int seen = (*c)->pingFrames();
    EXPECT_EQ((*c)->read(std::chrono::milliseconds(100)).error().text(), "timeout");
    EXPECT_EQ((*c)->pingFrames(), seen);

    // Reading stopped after "auth": the client's pings get no pong and its
    // messages are not collected.
    ASSERT_TRUE((*c)->sendPingFrame());
    ASSERT_TRUE((*c)->send(R"({"type":"heartbeat"})"));
    // This read also gives a pong the chance to arrive; without it the zero below would prove
    // nothing.
    EXPECT_EQ((*c)->read(std::chrono::milliseconds(200)).error().text(), "timeout");
    EXPECT_EQ((*c)->pongFrames(), 0);
    // "auth" was collected before reading stopped and can still be taken. The heartbeat sent later
    // must not follow it, hence the timeout on the next line.
    ASSERT_TRUE(conn->receiveType("auth"));
    EXPECT_EQ(conn->receive(std::chrono::milliseconds(50)).error().text(), "timeout");
}

TEST(FakeService, ConnectionsOutliveTheServiceSafely) {
    std::shared_ptr<FakeConnection> conn;
    // Kept outside the inner block so that the client is still there when the service is
    // destroyed: the connection then ends from the service's side.
    std::unique_ptr<TunnelClient> client;
    {
        FakeService svc;
        auto c = TunnelClient::connect(svc.serverURL());
        ASSERT_TRUE(c);
        client = std::move(*c);
        conn = svc.nextConnection();
        ASSERT_TRUE(conn);
    }
    // A zero timeout allows no waiting, so the service's destructor must have ended the connection
    // before it returned.
    EXPECT_TRUE(conn->waitClosed(std::chrono::milliseconds(0)));
    auto st = conn->send("x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "the fake service has stopped");
}

}  // namespace
