/*
 * Tests the string functions that tie the packaged page to WebView2, with no browser running. An
 * address is first judged to be of the packaged origin or not, and the asset path is taken from it
 * by the same rule. The other tests fix the header block sent with an asset and the script that
 * links the page to the host's message channel.
 */
#include "platform/windows/webview2_page.hpp"

#include <gtest/gtest.h>

#include "platform/page_policy.hpp"

using namespace quillfen;
using namespace quillfen::platform::windows;

TEST(WebView2Page, OnlyThePackagedOriginIsThePage) {
    // The host may be followed by nothing, a slash, a question mark or a hash. A further letter,
    // dot, port or at sign after the same prefix makes it another origin.
    const std::pair<const char*, bool> cases[] = {
        {"https://app.quillfen.invalid/", true},
        {"https://app.quillfen.invalid", true},
        {"https://app.quillfen.invalid/index.html?x=1#y", true},
        {"https://app.quillfen.invalid?x", true},
        {"https://app.quillfen.invalid#top", true},
        {"https://app.quillfen.invalid/assets/index-1a2b.js", true},
        {"https://app.quillfen.invalid.evil.example/", false},
        {"https://app.quillfen.invalid:8443/", false},
        {"https://app.quillfen.invalid@evil.example/", false},
        {"https://app.quillfen.invalidx/", false},
        {"http://app.quillfen.invalid/", false},
        {"HTTPS://app.quillfen.invalid/", false},
        {"https://other.quillfen.invalid/", false},
        {"about:blank", false},
        {"data:text/html,https://app.quillfen.invalid/", false},
        {"", false},
    };
    for (const auto& [uri, ok] : cases) EXPECT_EQ(isPackagedUri(uri), ok) << uri;
}

TEST(WebView2Page, AsksForTheAssetPathWithoutQueryOrFragment) {
    // An address with no path asks for "/", even when a query follows the host directly. A foreign
    // origin gives nullopt and not "/", so it can't be taken for the start page.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://app.quillfen.invalid/", "/"},
        {"https://app.quillfen.invalid", "/"},
        {"https://app.quillfen.invalid?token=1", "/"},
        {"https://app.quillfen.invalid/index.html?x=1#y", "/index.html"},
        {"https://app.quillfen.invalid/assets/index-1a2b.css#x", "/assets/index-1a2b.css"},
        {"https://app.quillfen.invalid.evil.example/assets/a.js", std::nullopt},
        {"https://evil.example/", std::nullopt},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(packagedPath(uri), path) << uri;
}

TEST(WebView2Page, AnswersCarryTheirTypeAndThePagePolicy) {
    // Lines are parted by CRLF, with none after the last header.
    EXPECT_EQ(responseHeaders("text/css; charset=utf-8"),
              "Content-Type: text/css; charset=utf-8\r\n"
              "Content-Security-Policy: " + std::string(platform::kPageContentSecurityPolicy) +
                  "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store");
}

TEST(WebView2Page, TheBridgeScriptUsesTheWebViewChannelAndOffersTheOperations) {
    // The names are searched for one by one, so their order in the script is left open here.
    const std::string script = webViewBridgeScript({"Status", "Login"});
    EXPECT_NE(script.find("window.chrome.webview"), std::string::npos);
    // Message texts travel unchanged both ways.
    EXPECT_NE(script.find("(text) => channel.postMessage(text)"), std::string::npos);
    EXPECT_NE(script.find("receive(e.data)"), std::string::npos);
    EXPECT_NE(script.find("\"Status\""), std::string::npos);
    EXPECT_NE(script.find("\"Login\""), std::string::npos);
}
