#include "daemon/util/http_names.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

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

// Every byte value after a clean start: escapeURL changes or refuses the URL
// exactly when urlNeedsEscaping says so, and the token table agrees with the
// token characters.
TEST(HttpNames, NeedsEscapingAgreesWithEscapingForEveryByte) {
    for (int c = 0; c < 256; ++c) {
        std::string url = "http://localhost:3000/path/";
        url += static_cast<char>(c);
        url += "tail";
        auto escaped = http::escapeURL(url);
        EXPECT_EQ(http::urlNeedsEscaping(url), !escaped || *escaped != url) << c;
        const bool token = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                                  std::string_view::npos;
        EXPECT_EQ(http::isToken(std::string(1, static_cast<char>(c))), c < 128 && token) << c;
    }
    EXPECT_FALSE(http::urlNeedsEscaping("http://127.0.0.1:3000/hooks/a?b=c#d"));
    EXPECT_FALSE(http::isToken(""));
}

// A name is canonical exactly when canonicalHeaderKey leaves it as it is.
TEST(HttpNames, CanonicalCheckAgreesWithCanonicalForm) {
    for (std::string_view name : {"Content-Type", "X-Request-Id", "Etag", "A", "X--Y", "X-1a", "1a-B", "content-type",
                                  "Content-type", "CONTENT-TYPE", "X-Y-z", "", "Bad Name", "Bad:Name"}) {
        EXPECT_EQ(http::isCanonicalHeaderKey(name), http::isToken(name) && http::canonicalHeaderKey(name) == name)
            << name;
    }
    EXPECT_TRUE(http::isCanonicalHeaderKey("X-Request-Id"));
    EXPECT_FALSE(http::isCanonicalHeaderKey("x-request-id"));
}
