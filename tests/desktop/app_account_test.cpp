// The application's account operations (sign-in, sign-out, endpoints)
// against a relay and a scripted service on loopback, and the small helpers
// they use.
#include <gtest/gtest.h>

#include "daemon/util/base64.hpp"
#include "desktop/app.hpp"
#include "desktop/bindings.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/http_test_server.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using namespace quillfen::testing;

namespace {

// Runs the App's account calls over HTTP and checks both what they return and what the App keeps
// in memory and on disk. One fixture talks to a running relay for the ordinary path: sign in, then
// list endpoints, start the tunnel or sign out. The other points the App at a server whose reply
// each test sets just before the call, which gives control over error statuses and odd bodies. The
// last tests call the helper functions directly, without an App.
class AccountOps : public DesktopFixture {
protected:
    // Built with the fixture, so its url is known before SetUp() puts it into the settings.
    relaytest::RunningRelay relay{relaytest::standardOptions()};

    void SetUp() override {
        DesktopConfig cfg;
        cfg.ServerURL = relay.url;
        makeApp(cfg);
    }
};

TEST_F(AccountOps, LoginStoresTheSessionAndTheEmailClaim) {
    ASSERT_TRUE(app->Login("dev@example.com", "s3cret"));
    EXPECT_TRUE(app->IsLoggedIn());
    EXPECT_EQ(app->GetConfig().Email, "dev@example.com");
    EXPECT_EQ(loadDesktopConfig().Email, "dev@example.com");
    EXPECT_EQ(tunnel.runs(), 0);  // the page starts the tunnel itself
}

// Only the password differs from the sign-in that works. A refusal must leave neither a session
// nor the email behind.
TEST_F(AccountOps, AFailedLoginChangesNothing) {
    auto r = app->Login("dev@example.com", "wrong");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid email or password");
    EXPECT_FALSE(app->IsLoggedIn());
    EXPECT_EQ(app->GetConfig().Email, "");
}

TEST_F(AccountOps, ListEndpointsMapsTheServicesAnswer) {
    EXPECT_TRUE(app->ListEndpoints()->empty());  // signed out: no error
    ASSERT_TRUE(app->Login("dev@example.com", "s3cret"));
    auto list = app->ListEndpoints();
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Slug, "payments");
    EXPECT_EQ((*list)[0].Name, "Payments");
    EXPECT_FALSE((*list)[0].ID.empty());
    EXPECT_FALSE((*list)[0].PublicID.empty());
    EXPECT_EQ((*list)[1].Slug, "orders");
    // The same call through the page's bindings: an entry is an object of exactly four keys, with
    // publicId in camel case, so a key added to the output fails here.
    auto json = bindApp(*app).call("ListEndpoints", {});
    ASSERT_TRUE(json);
    EXPECT_EQ(json->as_array()[0].as_object().size(), 4u);
    EXPECT_TRUE(json->as_array()[0].as_object().contains("publicId"));
}

TEST_F(AccountOps, LogoutStopsTheTunnelAndDeletesTheSession) {
    ASSERT_TRUE(app->Login("dev@example.com", "s3cret"));
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    ASSERT_TRUE(app->Logout());
    // One run has ended although the test never called StopTunnel(): Logout() cancelled it.
    EXPECT_TRUE(tunnel.waitIdle(1));
    EXPECT_FALSE(app->IsLoggedIn());
    EXPECT_EQ(app->GetConfig().Email, "dev@example.com");  // settings stay
    auto again = app->Logout();
    EXPECT_FALSE(again);  // no file to delete
}

// A service whose answers the test writes.
class ScriptedService : public DesktopFixture {
protected:
    // Looked up at each request, so a test can replace it between calls. It must be set before the
    // first request, since calling an empty std::function throws. Being declared before server, it
    // is also destroyed after it.
    std::function<TestHttpReply(const TestHttpRequest&)> answer;
    HttpTestServer server{[this](const TestHttpRequest& r) { return answer(r); }};

    // Three parts joined by dots, the shape emailFromJWT() accepts. Only the middle one depends on
    // the argument, so the last is no real signature of the payload.
    static std::string token(const std::string& payloadJson) {
        return "eyJhbGciOiJIUzI1NiJ9." + base64::encodeUrlRaw(payloadJson) + ".c2ln";
    }
    static TestHttpReply jsonReply(int status, std::string body) {
        TestHttpReply r;
        r.status = status;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = std::move(body);
        return r;
    }
    void SetUp() override {
        DesktopConfig cfg;
        cfg.ServerURL = server.url("");
        makeApp(cfg);
    }
};

// The token carries tid but no email, so Login() keeps the address as typed, capitals included.
TEST_F(ScriptedService, LoginWithoutAnEmailClaimStoresTheTypedAddress) {
    answer = [](const TestHttpRequest&) {
        return jsonReply(200, R"({"data":{"access_token":")" + token(R"({"tid":"t1"})") +
                                  R"(","refresh_token":"r","expires_at":"2999-01-01T00:00:00Z"}})");
    };
    ASSERT_TRUE(app->Login("Typed@Example.com", "pw"));
    EXPECT_EQ(app->GetConfig().Email, "Typed@Example.com");
}

TEST_F(ScriptedService, ListEndpointsPassesTheServicesErrorOn) {
    // Puts a session in place without Login(). Signed out, ListEndpoints() would return an empty
    // list and the error cases below could not occur.
    signIn(app->GetConfig().ServerURL);
    answer = [](const TestHttpRequest&) { return jsonReply(500, "boom"); };
    auto r = app->ListEndpoints();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "API error (500): boom");

    // The id is a number instead of a string, which fails the decoding of the whole answer.
    answer = [](const TestHttpRequest&) { return jsonReply(200, R"({"data":[{"id":5}]})"); };
    r = app->ListEndpoints();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("decode response: ")) << r.error().text();

    // Unknown keys are ignored both inside an entry (extra) and beside data (next).
    answer = [](const TestHttpRequest&) {
        return jsonReply(200, R"({"data":[{"id":"e1","name":"N","slug":"s","public_id":"p","extra":1}],"next":null})");
    };
    r = app->ListEndpoints();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0), (EndpointInfo{"e1", "N", "s", "p"}));

    // A 200 answer without data is an empty list, not a decoding error.
    answer = [](const TestHttpRequest&) { return jsonReply(200, R"({"other":1})"); };
    r = app->ListEndpoints();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

// A token without a usable email gives an empty string instead of an error. After the good token
// come an email of the wrong type, no email, an array as payload, two parts, four parts, a middle
// part that does not decode, and an empty token.
TEST(EmailFromJWT, Cases) {
    auto tok = [](const std::string& payload) { return "h." + base64::encodeUrlRaw(payload) + ".s"; };
    EXPECT_EQ(emailFromJWT(tok(R"({"email":"a@b.c"})")), "a@b.c");
    EXPECT_EQ(emailFromJWT(tok(R"({"email":5})")), "");
    EXPECT_EQ(emailFromJWT(tok(R"({"tid":"t"})")), "");
    EXPECT_EQ(emailFromJWT(tok(R"([1])")), "");
    EXPECT_EQ(emailFromJWT("h." + base64::encodeUrlRaw(R"({"email":"a@b.c"})")), "");
    EXPECT_EQ(emailFromJWT(tok(R"({"email":"a@b.c"})") + ".x"), "");
    EXPECT_EQ(emailFromJWT("h.!!!.s"), "");
    EXPECT_EQ(emailFromJWT(""), "");
}

// The decision rests on the error's text and is case-sensitive: "session expired" is found in the
// middle of a message, "Session Expired" is not. No error at all is no failure.
TEST(IsAuthFailure, Cases) {
    EXPECT_FALSE(isAuthFailure(std::nullopt));
    EXPECT_TRUE(isAuthFailure(Error("authentication failed after token refresh.")));
    EXPECT_TRUE(isAuthFailure(Error("x: session expired: y")));
    EXPECT_FALSE(isAuthFailure(Error("Session Expired")));
    EXPECT_FALSE(isAuthFailure(Error("auth rejected: auth_failed - bad token")));
}

TEST(HostnameOr, FallsBackOnEmpty) {
    EXPECT_EQ(hostnameOr("this machine", [] { return std::string(); }), "this machine");
    EXPECT_EQ(hostnameOr("this machine", [] { return std::string("box"); }), "box");
}

}  // namespace
