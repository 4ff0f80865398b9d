// The packaged-origin check shared by the shells, one table run against both
// packaged origins (the Linux shell's custom scheme, the Windows shell's
// https name that never resolves).
#include "platform/page_origin.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/linux/webkit_bridge.hpp"
#include "platform/windows/webview2_page.hpp"

using namespace quillfen::platform;

namespace {

struct Case {
    const char* before;  // put in front of the origin
    const char* after;   // put behind it
    bool belongs;
};

constexpr Case kCases[] = {
    {"", "", true},
    {"", "/", true},
    {"", "/index.html?x=1#y", true},
    {"", "/assets/index-1a2b.js", true},
    {"", "?token=1", true},
    {"", "#top", true},
    {"", ".evil.example/", false},
    {"", "x/", false},
    {"", ":8443/", false},
    {"", "@evil.example/", false},
    {"", "\\evil", false},
    {"data:text/html,", "/", false},
    {"view-source:", "/", false},
    {" ", "/", false},
};

}  // namespace

TEST(PageOrigin, OneTableForEveryShell) {
    for (std::string_view origin : {gtk::kAppOrigin, windows::kPageOrigin}) {
        for (const Case& c : kCases) {
            const std::string uri = c.before + std::string(origin) + c.after;
            EXPECT_EQ(belongsToOrigin(uri, origin), c.belongs) << uri;
        }
        EXPECT_FALSE(belongsToOrigin("", origin));
        EXPECT_FALSE(belongsToOrigin("about:blank", origin));
    }
    // Each shell asks with its own origin, and only its own.
    EXPECT_TRUE(gtk::isAppUri("quillfen://app?x"));
    EXPECT_TRUE(windows::isPackagedUri("https://app.quillfen.invalid?x"));
    EXPECT_FALSE(gtk::isAppUri("https://app.quillfen.invalid/"));
    EXPECT_FALSE(windows::isPackagedUri("quillfen://app/"));
    EXPECT_FALSE(belongsToOrigin("quillfen://app/", ""));
}

TEST(PageOrigin, TheCheckIsExactAboutSchemeAndHost) {
    EXPECT_FALSE(belongsToOrigin("QUILLFEN://app/", gtk::kAppOrigin));
    EXPECT_FALSE(belongsToOrigin("HTTPS://app.quillfen.invalid/", windows::kPageOrigin));
    EXPECT_FALSE(belongsToOrigin("http://app.quillfen.invalid/", windows::kPageOrigin));
    EXPECT_FALSE(belongsToOrigin("quillfen://apple/", gtk::kAppOrigin));
}
