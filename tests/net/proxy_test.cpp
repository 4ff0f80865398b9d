#include "daemon/net/proxy.hpp"

#include <gtest/gtest.h>

#include "tests/support/env.hpp"

namespace quillfen::daemon::net {
namespace {

TEST(NoProxy, MatchesHostsAddressesRangesAndPorts) {
    struct Case {
        const char* list;
        const char* host;
        uint16_t port;
        bool match;
    };
    const Case cases[] = {
        {"", "example.com", 80, false},
        {"*", "anything.example", 443, true},
        {"example.com", "example.com", 443, true},
        {"example.com", "api.example.com", 443, true},
        {".example.com", "api.example.com", 443, true},
        {".example.com", "example.com", 443, true},
        {"*.example.com", "api.example.com", 443, true},
        {"example.com", "badexample.com", 443, false},
        {"EXAMPLE.com", "Api.Example.COM", 443, true},
        {"example.com.", "example.com", 443, true},
        {"a.test, b.test", "b.test", 80, true},
        {"a.test b.test", "b.test", 80, true},
        {"a.test,,b.test", "c.test", 80, false},
        {"example.com:8080", "example.com", 8080, true},
        {"example.com:8080", "example.com", 8081, false},
        {"10.1.2.3", "10.1.2.3", 80, true},
        {"10.1.2.3", "10.1.2.4", 80, false},
        {"10.0.0.0/8", "10.200.1.1", 80, true},
        {"10.0.0.0/8", "11.0.0.1", 80, false},
        {"10.0.0.0/8", "ten.example", 80, false},
        {"192.168.1.0/24", "192.168.1.77", 80, true},
        {"::1", "::1", 80, true},
        {"[::1]", "::1", 80, true},
        {"[::1]:8080", "::1", 8080, true},
        {"[::1]:8080", "::1", 9090, false},
        {"fd00::/8", "fd12::1", 80, true},
        {"fd00::/8", "fe80::1", 80, false},
        {"0.0.0.0/0", "::1", 80, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.match)
            << "list=\"" << c.list << "\" host=" << c.host << " port=" << c.port;
    }
}

TEST(ProxySettings, ChoosesByScheme) {
    ProxySettings p;
    p.httpProxy = "http://plain:3128";
    p.httpsProxy = "secure:8443";
    p.noProxy = "internal.test";
    EXPECT_EQ(p.proxyFor("http", "api.test", 80), "http://plain:3128");
    EXPECT_EQ(p.proxyFor("ws", "api.test", 80), "http://plain:3128");
    EXPECT_EQ(p.proxyFor("https", "api.test", 443), "http://secure:8443");
    EXPECT_EQ(p.proxyFor("WSS", "api.test", 443), "http://secure:8443");
    EXPECT_EQ(p.proxyFor("https", "svc.internal.test", 443), "");
    // This machine is reached directly unless told otherwise.
    for (const char* host : {"localhost", "127.0.0.1", "127.9.9.9", "::1", "[::1]", "app.localhost"}) {
        EXPECT_EQ(p.proxyFor("http", host, 80), "") << host;
    }
    p.directLoopback = false;
    EXPECT_EQ(p.proxyFor("http", "127.0.0.1", 80), "http://plain:3128");

    ProxySettings all;
    all.allProxy = "http://fallback:1";
    all.httpsProxy = "http://only-https:2";
    EXPECT_EQ(all.proxyFor("http", "api.test", 80), "http://fallback:1");
    EXPECT_EQ(all.proxyFor("https", "api.test", 443), "http://only-https:2");
    EXPECT_EQ(ProxySettings{}.proxyFor("https", "api.test", 443), "");
}

#if !defined(_WIN32)  // Windows variable names ignore case: one variable, two spellings
TEST(ProxySettings, ReadsLowerCaseBeforeUpperCase) {
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    for (const char* n : names) testing::restoreEnv(n, std::nullopt);
    testing::restoreEnv("HTTP_PROXY", "upper:1");
    testing::restoreEnv("https_proxy", "lower:2");
    testing::restoreEnv("HTTPS_PROXY", "upper:2");
    testing::restoreEnv("NO_PROXY", "skip.test");
    testing::restoreEnv("ALL_PROXY", "");
    ProxySettings p = ProxySettings::fromEnvironment();
    for (const char* n : names) testing::restoreEnv(n, std::nullopt);
    EXPECT_EQ(p.httpProxy, "upper:1");
    EXPECT_EQ(p.httpsProxy, "lower:2");
    EXPECT_EQ(p.allProxy, "");
    EXPECT_EQ(p.noProxy, "skip.test");
    EXPECT_TRUE(p.directLoopback);
}
#endif

TEST(ProxySettings, TakesTheSystemsNotationApart) {
    struct Case {
        const char* proxy;
        const char* bypass;
        const char* scheme;
        const char* host;
        const char* want;
    };
    const Case cases[] = {
        {"proxy.corp:8080", "", "https", "api.example.com", "http://proxy.corp:8080"},
        {"proxy.corp:8080", "", "ws", "api.example.com", "http://proxy.corp:8080"},
        {"http=web:80;https=secure:443", "", "http", "a.test", "http://web:80"},
        {"http=web:80;https=secure:443", "", "wss", "a.test", "http://secure:443"},
        {"HTTPS=secure:443", "", "http", "a.test", ""},
        {"ftp=files:21;socks=sock:1080", "", "https", "a.test", ""},
        {"proxy:3128", "*.example.com;intranet", "https", "api.example.com", ""},
        {"proxy:3128", "*.example.com;intranet", "https", "intranet", ""},
        {"proxy:3128", "<local>", "https", "a.test", "http://proxy:3128"},
        {"proxy:3128", "<local>", "http", "localhost", ""},
        {"proxy:3128", "", "http", "127.0.0.1", ""},
    };
    for (const auto& c : cases) {
        auto p = ProxySettings::fromSystemSettings(c.proxy, c.bypass);
        EXPECT_EQ(p.proxyFor(c.scheme, c.host, 443), c.want) << c.proxy << " | " << c.bypass << " | " << c.host;
    }
}

TEST(ProxyURL, Parses) {
    auto p = parseProxyURL("http://us%40er:p%3Ass@proxy.test:3128");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->host, "proxy.test");
    EXPECT_EQ(p->port, 3128);
    EXPECT_TRUE(p->hasCredentials);
    EXPECT_EQ(p->user, "us@er");
    EXPECT_EQ(p->password, "p:ss");

    p = parseProxyURL("proxy.test");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->port, 1080);
    EXPECT_FALSE(p->hasCredentials);

    p = parseProxyURL("http://[::1]:8080/");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "::1");
    EXPECT_EQ(p->port, 8080);

    auto bad = parseProxyURL("socks5://proxy.test:1080");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "unsupported proxy scheme \"socks5\"");
    EXPECT_FALSE(parseProxyURL("http://:99"));
}

}  // namespace
}  // namespace quillfen::daemon::net
