// The operations as the page reaches them: the table of names, the checks on
// untrusted arguments, the bridge's message format, and the account
// operations (sign-in, sign-out, endpoints) against a relay on loopback.
#include "desktop/bindings.hpp"

#include <gtest/gtest.h>

#include "daemon/util/base64.hpp"
#include "desktop/app.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/http_test_server.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using quillfen::testing::DesktopFixture;
using quillfen::testing::HttpTestServer;
using quillfen::testing::TestHttpReply;
using quillfen::testing::TestHttpRequest;

namespace {

class BindingsTest : public DesktopFixture {
protected:
    void SetUp() override {
        makeApp();
        bindings = bindApp(*app);
    }
    // Calls through the message format, as a bridge does.
    json::object call(std::string_view message) {
        auto o = json::parseObject(handleBridgeMessage(bindings, message));
        EXPECT_TRUE(o);
        return o ? *o : json::object{};
    }
    std::string callText(std::string_view message) { return handleBridgeMessage(bindings, message); }

    Bindings bindings;
};

TEST_F(BindingsTest, ExactlyTheBoundOperations) {
    EXPECT_EQ(bindings.names(),
              (std::vector<std::string>{"CurlCommand", "GetConfig", "IsLoggedIn", "ListEndpoints", "Login", "Logout",
                                        "RecentDeliveries", "ReplayDelivery", "SetAutoStart", "SetConfig",
                                        "StartTunnel", "Status", "StopTunnel"}));
    for (const char* hidden : {"startup", "shutdown", "updateTray", "onTrayReady", "setupTray", "pushDelivery"}) {
        auto r = bindings.call(hidden, {});
        ASSERT_FALSE(r) << hidden;
        EXPECT_EQ(r.error().text(), std::string("unknown operation: ") + hidden);
    }
}

TEST_F(BindingsTest, ResultsAndErrorsAsMessages) {
    EXPECT_EQ(callText(R"({"id":7,"method":"IsLoggedIn","args":[]})"), R"({"id":7,"result":false})");
    EXPECT_EQ(callText(R"({"id":"a","method":"StopTunnel"})"), R"({"id":"a","result":null})");
    EXPECT_EQ(callText(R"({"id":8,"method":"StartTunnel","args":[]})"), R"({"id":8,"error":"not logged in"})");
    EXPECT_EQ(callText(R"({"id":9,"method":"Status","args":null})"),
              R"({"id":9,"result":)" + json::write(toJson(app->Status())) + "}");
    EXPECT_EQ(callText(R"({"id":10,"method":"RecentDeliveries","args":[200]})"), R"({"id":10,"result":[]})");
    EXPECT_EQ(callText(R"({"id":11,"method":"GetConfig","args":[]})"),
              R"({"id":11,"result":{"host":"localhost","port":3000,"endpoints":"","serverUrl":"https://api.quillfen.io","autoStart":false}})");
    EXPECT_EQ(callText(R"({"id":12,"method":"ListEndpoints","args":[]})"), R"({"id":12,"result":[]})");
}

TEST_F(BindingsTest, BadMessagesGetClearAnswers) {
    struct Case {
        const char* message;
        const char* answer;
    };
    for (Case c : {
             Case{"not json", nullptr},
             Case{"[1,2]", nullptr},
             Case{R"({"id":1})", R"({"id":1,"error":"bad message: \"method\" must be a string"})"},
             Case{R"({"id":2,"method":5})", R"({"id":2,"error":"bad message: \"method\" must be a string"})"},
             Case{R"({"id":3,"method":"Status","args":{}})", R"({"id":3,"error":"bad message: \"args\" must be an array"})"},
             Case{R"({"id":4,"method":"Explode","args":[]})", R"({"id":4,"error":"unknown operation: Explode"})"},
             Case{R"({"method":"IsLoggedIn"})", R"({"id":null,"result":false})"},
         }) {
        std::string got = callText(c.message);
        if (c.answer) {
            EXPECT_EQ(got, c.answer) << c.message;
        } else {
            auto o = json::parseObject(got);
            ASSERT_TRUE(o) << got;
            EXPECT_TRUE((*o)["id"].is_null());
            EXPECT_TRUE((*o)["error"].as_string().starts_with("bad message: ")) << got;
        }
    }
}

TEST_F(BindingsTest, UntrustedArgumentsAreChecked) {
    struct Case {
        const char* message;
        const char* error;
    };
    for (Case c : {
             Case{R"({"id":1,"method":"Login","args":["a@b.c"]})", "Login: expected 2 arguments, got 1"},
             Case{R"({"id":1,"method":"Login","args":["a@b.c","pw","x"]})", "Login: expected 2 arguments, got 3"},
             Case{R"({"id":1,"method":"Login","args":[1,"pw"]})", "Login: argument 1 must be a string"},
             Case{R"({"id":1,"method":"Login","args":["a@b.c",null]})", "Login: argument 2 must be a string"},
             Case{R"({"id":1,"method":"Status","args":[1]})", "Status: expected 0 arguments, got 1"},
             Case{R"({"id":1,"method":"RecentDeliveries","args":[]})", "RecentDeliveries: expected 1 argument, got 0"},
             Case{R"({"id":1,"method":"RecentDeliveries","args":["5"]})", "RecentDeliveries: argument 1 must be an integer"},
             Case{R"({"id":1,"method":"RecentDeliveries","args":[2.5]})", "RecentDeliveries: argument 1 must be an integer"},
             Case{R"({"id":1,"method":"SetAutoStart","args":["yes"]})", "SetAutoStart: argument 1 must be a boolean"},
             Case{R"({"id":1,"method":"SetConfig","args":[[]]})", "SetConfig: argument 1 must be an object"},
             Case{R"({"id":1,"method":"ReplayDelivery","args":[]})", "ReplayDelivery: expected 1 argument, got 0"},
             Case{R"({"id":1,"method":"ReplayDelivery","args":[7]})", "ReplayDelivery: argument 1 must be a string"},
             Case{R"({"id":1,"method":"ReplayDelivery","args":["gone-1"]})", "no delivery \"gone-1\" in the history"},
             Case{R"({"id":1,"method":"CurlCommand","args":["gone-1"]})", "no delivery \"gone-1\" in the history"},
             Case{R"({"id":1,"method":"SetConfig","args":[{"port":"80"}]})", nullptr},
             Case{R"({"id":1,"method":"SetConfig","args":[{"localRules":{"a":1}}]})", nullptr},
         }) {
        json::object answer = call(c.message);
        ASSERT_TRUE(answer.contains("error")) << c.message;
        if (c.error) {
            EXPECT_EQ(answer["error"], c.error) << c.message;
        } else {
            EXPECT_TRUE(answer["error"].as_string().starts_with("SetConfig: argument 1: ")) << answer["error"];
        }
    }
    // Nothing was changed by the refused SetConfig calls.
    EXPECT_EQ(app->GetConfig(), DesktopConfig{});
}

TEST_F(BindingsTest, WholeNumbersInAnyJsonFormAreCounts) {
    for (const char* arg : {"3", "3.0", "-1", "1e300", "18446744073709551615"}) {
        json::object answer = call(std::string(R"({"id":1,"method":"RecentDeliveries","args":[)") + arg + "]}");
        EXPECT_TRUE(answer.contains("result")) << arg;
    }
}

TEST_F(BindingsTest, SetConfigTakesThePagesRecord) {
    json::object answer = call(
        R"({"id":1,"method":"SetConfig","args":[{"host":"","port":0,"endpoints":"orders","serverUrl":"","autoStart":true,)"
        R"("localRules":[{"id":"r1","name":"All","matcher":{},"forwardTo":"localhost:4000","enabled":true}]}]})");
    ASSERT_TRUE(answer.contains("result")) << json::write(answer);
    DesktopConfig got = app->GetConfig();
    EXPECT_EQ(got.Host, "localhost");
    EXPECT_EQ(got.Port, 3000);
    EXPECT_EQ(got.ServerURL, daemon::defaultServerURL);
    EXPECT_EQ(got.Endpoints, "orders");
    EXPECT_TRUE(got.AutoStart);
    ASSERT_EQ(got.LocalRules.size(), 1u);
    EXPECT_EQ(got.LocalRules[0].ForwardTo, "localhost:4000");
    EXPECT_EQ(autostart.calls(), (std::vector<bool>{true}));
}

// --- account operations against a relay ------------------------------------------

class AccountOps : public DesktopFixture {
protected:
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
    EXPECT_TRUE(tunnel.waitIdle(1));
    EXPECT_FALSE(app->IsLoggedIn());
    EXPECT_EQ(app->GetConfig().Email, "dev@example.com");  // settings stay
    auto again = app->Logout();
    EXPECT_FALSE(again);  // no file to delete
}

// A service whose answers the test writes.
class ScriptedService : public DesktopFixture {
protected:
    std::function<TestHttpReply(const TestHttpRequest&)> answer;
    HttpTestServer server{[this](const TestHttpRequest& r) { return answer(r); }};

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

TEST_F(ScriptedService, LoginWithoutAnEmailClaimStoresTheTypedAddress) {
    answer = [](const TestHttpRequest&) {
        return jsonReply(200, R"({"data":{"access_token":")" + token(R"({"tid":"t1"})") +
                                  R"(","refresh_token":"r","expires_at":"2999-01-01T00:00:00Z"}})");
    };
    ASSERT_TRUE(app->Login("Typed@Example.com", "pw"));
    EXPECT_EQ(app->GetConfig().Email, "Typed@Example.com");
}

TEST_F(ScriptedService, ListEndpointsPassesTheServicesErrorOn) {
    signIn(app->GetConfig().ServerURL);
    answer = [](const TestHttpRequest&) { return jsonReply(500, "boom"); };
    auto r = app->ListEndpoints();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "API error (500): boom");

    answer = [](const TestHttpRequest&) { return jsonReply(200, R"({"data":[{"id":5}]})"); };
    r = app->ListEndpoints();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("decode response: ")) << r.error().text();

    answer = [](const TestHttpRequest&) {
        return jsonReply(200, R"({"data":[{"id":"e1","name":"N","slug":"s","public_id":"p","extra":1}],"next":null})");
    };
    r = app->ListEndpoints();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0), (EndpointInfo{"e1", "N", "s", "p"}));

    answer = [](const TestHttpRequest&) { return jsonReply(200, R"({"other":1})"); };
    r = app->ListEndpoints();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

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
