// The operations as the page reaches them: the table of names, the checks on
// untrusted arguments and the bridge's message format.
#include "desktop/bindings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/app.hpp"
#include "tests/support/desktop_fixture.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using quillfen::testing::DesktopFixture;

namespace {

class BindingsTest : public DesktopFixture {
protected:
    void SetUp() override {
        makeApp();
        bindings = bindApp(*app);
    }
    // Calls through the message format, as a shell does.
    json::object call(std::string_view message) {
        auto o = json::parseObject(callText(message));
        EXPECT_TRUE(o);
        return o ? *o : json::object{};
    }
    std::string callText(std::string_view message) {
        return platform::answerBridgeMessage(bindings.binding(), message);
    }

    Bindings bindings;
};

TEST_F(BindingsTest, ExactlyTheBoundOperations) {
    EXPECT_EQ(bindings.names(),
              (std::vector<std::string>{"CurlCommand", "GetConfig", "IsLoggedIn", "ListEndpoints", "Login", "Logout",
                                        "RecentDeliveries", "RemoveSigningSecret", "ReplayDelivery",
                                        "ReplayEdited", "ReplayResigned", "RevealedCurlCommand", "SetAutoStart", "SetConfig",
                                        "SetSigningSecret",
                                        "StartTunnel", "Status", "StopTunnel"}));
    for (const char* hidden : {"startup", "shutdown", "updateTray", "onTrayReady", "setupTray", "pushDelivery"}) {
        auto r = bindings.call(hidden, {});
        ASSERT_FALSE(r) << hidden;
        EXPECT_EQ(r.error().text(), std::string("unknown operation: ") + hidden);
    }
}

// The page's backend (frontend/src/backend/types.ts) offers exactly the
// operations of this table, so neither side can gain or lose one alone.
TEST_F(BindingsTest, ThePageOffersTheSameOperations) {
    const char* root = std::getenv("QUILLFEN_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "QUILLFEN_SOURCE_DIR is set by ctest";
    std::ifstream in(std::string(root) + "/frontend/src/backend/types.ts");
    ASSERT_TRUE(in) << "frontend/src/backend/types.ts";
    std::stringstream text;
    text << in.rdbuf();
    const std::string ts = text.str();
    const std::string marker = "export const OPERATIONS: readonly Operation[] = [";
    const size_t start = ts.find(marker);
    ASSERT_NE(start, std::string::npos) << "the page's list of operations";
    const size_t end = ts.find("];", start);
    ASSERT_NE(end, std::string::npos);
    const std::string list = ts.substr(start + marker.size(), end - start - marker.size());
    std::set<std::string> page;
    for (size_t at = list.find('"'); at != std::string::npos; at = list.find('"', list.find('"', at + 1) + 1)) {
        page.insert(list.substr(at + 1, list.find('"', at + 1) - at - 1));
    }
    const std::vector<std::string> names = bindings.names();
    EXPECT_EQ(page, std::set<std::string>(names.begin(), names.end()));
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

}  // namespace
