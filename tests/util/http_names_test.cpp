#include "daemon/util/http_names.hpp"

#include <gtest/gtest.h>

using namespace quillfen;

TEST(HttpNames, CanonicalKeys) {
    EXPECT_EQ(http::canonicalHeaderKey("x-daemon-os"), "X-Daemon-Os");
    EXPECT_EQ(http::canonicalHeaderKey("CONTENT-type"), "Content-Type");
    EXPECT_EQ(http::canonicalHeaderKey("bad name"), "bad name");
}

TEST(HttpNames, EscapedURLs) {
    // Bytes a URL may not carry as they are are encoded; what it may carry,
    // escapes included, stays.
    EXPECT_EQ(http::escapeURL("https://h/a b/\xC3\xA9?q=\"<>\\^`{|}\"#f"),
              "https://h/a%20b/%C3%A9?q=%22%3C%3E%5C%5E%60%7B%7C%7D%22#f");
    EXPECT_EQ(http::escapeURL("/p%41th/!$&'()*+,;=:@[]~._-"), "/p%41th/!$&'()*+,;=:@[]~._-");
    EXPECT_EQ(http::escapeURL(""), "");
    const std::string_view controls[] = {"/a\tb", "/a\nb", std::string_view("/a\0b", 4), "/a\x7f"};
    for (std::string_view bad : controls)
        EXPECT_FALSE(http::escapeURL(bad)) << bad;
}
