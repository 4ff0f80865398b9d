/*
 * Checks the table of built page files through lookup by path and a walk over the entries: the
 * start page, its content types, and that the page refers to the other files. Without a built
 * frontend the table is empty and the test is skipped.
 */
#include "platform/page_assets.hpp"

#include <gtest/gtest.h>

using namespace quillfen::platform;

TEST(PageAssets, ServesTheBuiltPageWithItsContentTypes) {
    if (pageAssets().empty()) GTEST_SKIP() << "frontend/dist was not built";
    const PageAsset* html = findPageAsset("/");
    ASSERT_NE(html, nullptr);
    // Compares pointers, so both paths must lead to the same entry.
    EXPECT_EQ(html, findPageAsset("/index.html"));
    EXPECT_EQ(html->contentType, "text/html; charset=utf-8");
    EXPECT_NE(html->bytes.find("<div id=\"root\"></div>"), std::string_view::npos);
    int scripts = 0, styles = 0;
    for (const auto& a : pageAssets()) {
        if (a.path.starts_with("/assets/") && a.contentType.starts_with("text/javascript")) ++scripts;
        if (a.path.starts_with("/assets/") && a.contentType.starts_with("text/css")) ++styles;
        // Every asset the page names is served.
        if (a.path != "/index.html") {
            EXPECT_NE(html->bytes.find(a.path), std::string_view::npos) << a.path;
        }
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(styles, 1);
    EXPECT_EQ(findPageAsset("/assets/missing.js"), nullptr);
    // Paths are not normalised into a match.
    EXPECT_EQ(findPageAsset("/../index.html"), nullptr);
}
