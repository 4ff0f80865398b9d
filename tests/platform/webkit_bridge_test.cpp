/*
 * Tests the string functions behind the WebKit bridge without opening a web view: one decides
 * whether an address is the app's own page, one quotes a message into a script call, and one
 * writes the script that names the operations.
 */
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

TEST(WebKitBridge, MessagesReachThePageOnlyAsData) {
    EXPECT_EQ(deliverScript(R"({"id":7,"result":{"a":"</script>"}})"),
              R"(window.__quillfenBridge.receive("{\"id\":7,\"result\":{\"a\":\"\u003c/script\u003e\"}}");)");
    // Whatever the message holds, it stays one string that the page parses.
    EXPECT_EQ(deliverScript(R"({"x":1});alert(1);//)"), R"(window.__quillfenBridge.receive("{\"x\":1});alert(1);//");)");
    // The input holds the real U+2028 character and a real newline; the raw string expects their
    // escapes.
    EXPECT_EQ(deliverScript("a\u2028 & \n"), R"(window.__quillfenBridge.receive("a\u2028 \u0026 \n");)");
}

TEST(WebKitBridge, ScriptOffersTheNamedOperations) {
    std::string script = bridgeScript({"Login", "Status"});
    EXPECT_NE(script.find(R"(const operations = ["Login","Status"];)"), std::string::npos);
    EXPECT_NE(script.find(R"(handlers["quillfen"])"), std::string::npos);
}
