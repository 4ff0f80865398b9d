#include "platform/linux/webkit_bridge.hpp"

#include <gtest/gtest.h>

using namespace quillfen;
using namespace quillfen::platform::gtk;

TEST(WebKitBridge, OnlyThePackagedPageIsTheApp) {
    const std::pair<const char*, bool> cases[] = {
        {"quillfen://app/", true},
        {"quillfen://app", true},
        {"quillfen://app/index.html?x=1#y", true},
        {"quillfen://app/assets/index-1a2b.js", true},
        {"quillfen://apple/", false},
        {"quillfen://app.evil.example/", false},
        {"quillfen://app:80/", false},
        {"quillfen://app@evil/", false},
        {"quillfen://other/", false},
        {"QUILLFEN://app/", false},
        {"http://app/", false},
        {"about:blank", false},
        {"data:text/html,quillfen://app/", false},
        {"", false},
    };
    for (const auto& [uri, ok] : cases) EXPECT_EQ(isAppUri(uri), ok) << uri;
}

TEST(WebKitBridge, ReadsCallsAndRefusesMalformedOnes) {
    struct Case {
        const char* message;
        bool answered;  // has an id to answer
        const char* op;
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {R"({"id":7,"op":"Login","args":["a@b.io","pw"]})", true, "Login", R"(["a@b.io","pw"])", ""},
        {R"({"ID":8,"Op":"Status"})", true, "Status", "[]", ""},
        {R"({"id":9,"op":"Status","args":null})", true, "Status", "[]", ""},
        {R"({"id":3,"args":[]})", true, "", "[]", "bad call: no operation name"},
        {R"({"id":3,"op":5})", true, "", "[]", "bad call: no operation name"},
        {R"({"id":4,"op":"X","args":{"a":1}})", true, "X", "[]", "bad call: arguments are not a list"},
        {R"({"op":"Status","args":[]})", false, "", "", ""},
        {R"({"id":0,"op":"Status"})", false, "", "", ""},
        {R"({"id":-2,"op":"Status"})", false, "", "", ""},
        {R"({"id":"7","op":"Status"})", false, "", "", ""},
        {R"({"id":1.5,"op":"Status"})", false, "", "", ""},
        {R"([1,2])", false, "", "", ""},
        {"not json", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto call = parseCall(c.message);
        ASSERT_EQ(call.has_value(), c.answered);
        if (!call) continue;
        EXPECT_EQ(call->op, c.op);
        EXPECT_EQ(call->error, c.error);
        if (call->error.empty()) {
            EXPECT_EQ(json::write(call->args), c.args);
        }
    }
}

TEST(WebKitBridge, ScriptsCarryValuesAndTextsAsData) {
    EXPECT_EQ(settleScript(7, json::value(json::object{{"a", "</script>"}})),
              R"(window.__quillfenBridge.settle(7, true, {"a":"\u003c/script\u003e"});)");
    EXPECT_EQ(settleScript(8, fail("invalid email or password")),
              R"(window.__quillfenBridge.settle(8, false, "invalid email or password");)");
    EXPECT_EQ(settleScript(9, fail("a \"quote\"\n\u2028 & more")),
              R"(window.__quillfenBridge.settle(9, false, "a \"quote\"\n\u2028 \u0026 more");)");
    // The payload stays a string that the page parses, whatever it holds.
    EXPECT_EQ(emitScript("tunnel:stopped", R"({"x":1});alert(1);//)"),
              R"(window.__quillfenBridge.emit("tunnel:stopped", "{\"x\":1});alert(1);//");)");
}

TEST(WebKitBridge, ScriptOffersTheNamedOperations) {
    std::string script = bridgeScript({"Login", "Status"});
    EXPECT_NE(script.find(R"(const operations = ["Login","Status"];)"), std::string::npos);
    EXPECT_NE(script.find(R"(handlers["quillfen"])"), std::string::npos);
}
