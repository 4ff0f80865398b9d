/*
 * Runs two tables of strings through parseListenAddress: addresses it takes, compared by host and
 * port, and strings it refuses, compared by the full error text.
 */
#include "daemon/util/listen_address.hpp"

#include <gtest/gtest.h>

using namespace quillfen;

TEST(ListenAddress, TheFormsTaken) {
    struct Case {
        std::string text, host;
        uint16_t port;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:8787", "127.0.0.1", 8787}, {"127.0.0.1:0", "127.0.0.1", 0},
        {"localhost:80", "127.0.0.1", 80},     {"[::1]:9000", "::1", 9000},
        {"::1:9000", "::1", 9000},             {"0.0.0.0:65535", "0.0.0.0", 65535},
        {"[::]:1", "::", 1},                   {"127.0.0.1:0080", "127.0.0.1", 80},
    };
    for (const auto& c : cases) {
        auto got = parseListenAddress(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().text();
        EXPECT_EQ(got->host, c.host) << c.text;
        EXPECT_EQ(got->port, c.port) << c.text;
    }
}

TEST(ListenAddress, EveryRefusalSaysWhy) {
    // An opening bracket must be closed and followed by a colon, or the whole text is refused.
    // Port 70000 is above 65535, and a sign is refused even where the number would fit, as in
    // "+80".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nowhere", R"(--listen: expected HOST:PORT, got "nowhere")"},
        {"", R"(--listen: expected HOST:PORT, got "")"},
        {"[::1]9000", R"(--listen: expected HOST:PORT, got "[::1]9000")"},
        {"[::1", R"(--listen: expected HOST:PORT, got "[::1")"},
        {"127.0.0.1:", R"(--listen: bad port "")"},
        {"127.0.0.1:70000", R"(--listen: bad port "70000")"},
        {"127.0.0.1:8a", R"(--listen: bad port "8a")"},
        {"127.0.0.1:-1", R"(--listen: bad port "-1")"},
        {"127.0.0.1:+80", R"(--listen: bad port "+80")"},
        {":8787", R"(--listen: "" is not an IP address)"},
        {"example.com:80", R"(--listen: "example.com" is not an IP address)"},
        {"[example.com]:80", R"(--listen: "example.com" is not an IP address)"},
    };
    for (const auto& [text, want] : cases) {
        auto got = parseListenAddress(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().text(), want) << text;
    }
}
