// This program carries its own copy of the libcurl loader, pointed at a
// library file that does not exist (tests/net/links.cmake), as on a machine
// where libcurl is not installed.
#include <gtest/gtest.h>

#include "daemon/net/curl_library.hpp"
#include "daemon/net/http_client.hpp"
#include "tests/support/http_requests.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/loopback_sockets.hpp"

namespace quillfen::daemon::net {
namespace {

using quillfen::testing::directGet;
using quillfen::testing::HttpTestServer;
using quillfen::testing::TestHttpReply;
using quillfen::testing::TestHttpRequest;

TEST(WithoutLibcurl, TransfersThatNeedItFailClearlyAndPlainHopsStillWork) {
    const std::string why = "libcurl cannot be loaded: libquillfen-missing-curl.so.4: ";
    auto loaded = curlLibrary();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text().rfind(why, 0), 0u) << loaded.error().text();

    HttpClient client;
    // HTTPS goes through libcurl: the transfer fails with the loader's reason,
    // the same way each time.
    const std::string https = "https://127.0.0.1:" + std::to_string(quillfen::testing::unusedLoopbackPort()) + "/";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto res = client.perform(directGet(https));
        ASSERT_FALSE(res);
        EXPECT_NE(res.error().text().find(why), std::string::npos) << res.error().text();
    }

    // A plain-HTTP hop to a loopback address never needs libcurl.
    HttpTestServer server([](const TestHttpRequest&) {
        TestHttpReply r;
        r.body = "still here";
        return r;
    });
    auto res = client.perform(directGet(server.url("/")));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "still here");
}

}  // namespace
}  // namespace quillfen::daemon::net
