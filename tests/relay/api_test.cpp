// The relay's command line and its HTTP API: sign-in, refresh, endpoints.
#include <gtest/gtest.h>

#include "daemon/util/rfc3339.hpp"
#include "tests/relay/harness.hpp"
#include "tools/relay/directory.hpp"
#include "tools/relay/options.hpp"
#include "tools/relay/tokens.hpp"

using namespace quillfen;
using namespace quillfen::relaytest;

namespace {

// Builds the arguments as parseArgs takes them, starting at the first option with no program name
// in front.
std::vector<std::string> words(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(RelayOptions, ReadsEveryOption) {
    // The list mixes both spellings, "--user VALUE" and "--user=VALUE". The IPv6 host needs its
    // brackets here to part it from the port, and they are gone in ListenHost.
    auto p = relay::parseArgs(words({"--listen", "[::1]:0", "--user", "a@x.io:pa:ss", "--user=b@x.io:pw",
                                     "--endpoint", "pay", "--endpoint", "b@x.io:ops.alerts", "--token-ttl", "0",
                                     "--ping-interval=2", "--response-timeout", "3", "--unsigned"}));
    ASSERT_TRUE(p) << p.error().text();
    const auto& o = p->Opts;
    EXPECT_EQ(o.ListenHost, "::1");
    EXPECT_EQ(o.ListenPort, 0);
    ASSERT_EQ(o.Users.size(), 2u);
    EXPECT_EQ(o.Users[0].Password, "pa:ss");  // split at the first colon
    ASSERT_EQ(o.Endpoints.size(), 2u);
    // A slug given without an address keeps an empty owner at this stage; parsing doesn't fill in
    // a user.
    EXPECT_EQ(o.Endpoints[0].OwnerEmail, "");
    EXPECT_EQ(o.Endpoints[1].OwnerEmail, "b@x.io");
    EXPECT_EQ(o.Endpoints[1].Slug, "ops.alerts");
    // Zero is in range for the token lifetime, while the ping interval starts at 1, as the
    // refusals below show.
    EXPECT_EQ(o.TokenTTL.count(), 0);
    EXPECT_EQ(o.PingInterval.count(), 2);
    EXPECT_EQ(o.ResponseTimeout.count(), 3);
    EXPECT_TRUE(o.Unsigned);
}

TEST(RelayOptions, DefaultsAreLoopbackAndDocumentedTimes) {
    // One --user is the least a relay can start with, so everything else here comes from the
    // defaults.
    auto p = relay::parseArgs(words({"--user", "a@x.io:pw"}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Opts.ListenHost, "127.0.0.1");
    EXPECT_EQ(p->Opts.ListenPort, 8787);
    EXPECT_EQ(p->Opts.TokenTTL.count(), 3600);
    EXPECT_EQ(p->Opts.PingInterval.count(), 25);
    EXPECT_EQ(p->Opts.ResponseTimeout.count(), 35);
    EXPECT_FALSE(p->Opts.Unsigned);
    // Help is accepted without a --user, which an ordinary command line must have.
    auto help = relay::parseArgs(words({"--help"}));
    ASSERT_TRUE(help);
    EXPECT_EQ(help->Outcome, relay::ParseOutcome::Help);
    EXPECT_NE(relay::usage().find("--response-timeout"), std::string::npos);
}

TEST(RelayOptions, RefusesBadCommandLines) {
    struct Case {
        std::vector<std::string> args;
        // A fragment looked for in the error text, so the full wording may change around it.
        std::string error;
    };
    // Nearly every case starts with a valid --user, so that the complaint about a missing user
    // can't hide the error under test. The slug "pay" given twice is refused even though neither
    // entry names an owner.
    const Case cases[] = {
        {{}, "at least one --user"},
        {{"--user", "nopassword"}, "--user: expected EMAIL:PASSWORD"},
        {{"--user", "a@x.io:"}, "--user: expected EMAIL:PASSWORD"},
        {{"--user", "a@x.io:pw", "--user", "a@x.io:other"}, "given twice"},
        {{"--user", "a@x.io:pw", "--listen", "example.com:80"}, "is not an IP address"},
        {{"--user", "a@x.io:pw", "--listen", "127.0.0.1"}, "expected HOST:PORT"},
        {{"--user", "a@x.io:pw", "--listen", "127.0.0.1:70000"}, "bad port"},
        {{"--user", "a@x.io:pw", "--endpoint", "bad/slug"}, "is not a slug"},
        {{"--user", "a@x.io:pw", "--endpoint", "c@x.io:pay"}, "no --user c@x.io"},
        {{"--user", "a@x.io:pw", "--endpoint", "pay", "--endpoint", "pay"}, "pay is given twice"},
        {{"--user", "a@x.io:pw", "--token-ttl", "-1"}, "--token-ttl: must be between 0"},
        {{"--user", "a@x.io:pw", "--ping-interval", "0"}, "--ping-interval: must be between 1"},
        {{"--user", "a@x.io:pw", "--response-timeout", "1.5"}, "not a whole number"},
        {{"--user", "a@x.io:pw", "--tls-cert", "c.pem"}, "must be given together"},
        {{"--user", "a@x.io:pw", "--bogus"}, "unknown option \"--bogus\""},
        {{"--user"}, "--user needs a value"},
    };
    for (const auto& c : cases) {
        auto p = relay::parseArgs(c.args);
        ASSERT_FALSE(p) << c.error;
        EXPECT_TRUE(p.error().contains(c.error)) << p.error().text();
    }
}

TEST(RelayDirectory, DerivesStableIdsAndNames) {
    EXPECT_EQ(relay::nameFromSlug("payments-api"), "Payments Api");
    EXPECT_EQ(relay::nameFromSlug("ops.alerts_v2"), "Ops Alerts V2");
    // A slug made up of separators has no words to capitalise, so it comes back unchanged.
    EXPECT_EQ(relay::nameFromSlug("--"), "--");
    // Two directories built apart from equal options must agree, which shows that the ids follow
    // from the options and not from chance or a counter shared by the process.
    // EndpointsBelongToTheTokensAccount relies on this when it looks up the expected ids in a
    // directory of its own.
    relay::Directory a(standardOptions()), b(standardOptions());
    const auto* pa = a.endpointBySlug("payments");
    const auto* pb = b.endpointBySlug("payments");
    // Stops here on a missing slug, before the pointers are followed.
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->ID, pb->ID);
    EXPECT_EQ(pa->PublicID, pb->PublicID);
    EXPECT_NE(pa->ID, a.endpointBySlug("orders")->ID);
    EXPECT_TRUE(pa->ID.starts_with("ep_"));
    EXPECT_TRUE(pa->PublicID.starts_with("pub_"));
}

// Gives each test its own relay with the standard accounts, a clock that moves when the test says
// so, and access tokens that last 600 seconds. Expiry can then be checked to the second without
// waiting.
class RelayApi : public ::testing::Test {
protected:
    RelayApi() {
        auto o = standardOptions();
        // The clock has to be in the options before the relay starts, since the options are moved
        // into it on the last line.
        o.Clock = clock.fn();
        o.TokenTTL = std::chrono::seconds(600);
        relay = std::make_unique<RunningRelay>(std::move(o));
    }
    std::string url() const { return relay->url; }

    // Declared before the relay so that it is built first and destroyed last; the running relay
    // still takes its time from it.
    ManualClock clock;
    std::unique_ptr<RunningRelay> relay;
};

TEST_F(RelayApi, LoginIssuesTokensWithClaims) {
    auto t = login(url(), "Dev@Example.com", "s3cret");  // the address matches without regard to case
    auto claims = jwtPayload(t.Access);
    std::string tid, email;
    int64_t exp = 0, iat = 0;
    ASSERT_TRUE(json::readString(claims, "tid", tid) && json::readString(claims, "email", email) &&
                json::readInt64(claims, "exp", exp) && json::readInt64(claims, "iat", iat));
    EXPECT_TRUE(tid.starts_with("ten_"));
    EXPECT_EQ(email, "dev@example.com");
    // The 600 seconds are the TokenTTL set by the fixture.
    EXPECT_EQ(exp - iat, 600);
    // The answer's expires_at and the token's exp claim must name the same second, one as RFC 3339
    // text in UTC and the other as seconds since the epoch.
    EXPECT_EQ(t.ExpiresAt, rfc3339::formatUTC(std::chrono::system_clock::time_point(std::chrono::seconds(exp))));
    EXPECT_FALSE(t.Refresh.empty());
    // Another account has another tenant.
    auto ops = jwtPayload(login(url(), "ops@example.com", "hunter2").Access);
    // The tenant belongs to the account, so two users of one relay don't share it.
    EXPECT_NE(ops.at("tid"), claims.at("tid"));
}

TEST_F(RelayApi, LoginRefusals) {
    struct Case {
        std::string method, body;
        int status;
    };
    // A wrong password and an unknown address get the same 401, while a body that can't be read as
    // two strings gets 400. "S3CRET" fails because, unlike the address, the password is compared
    // with regard to case.
    const Case cases[] = {
        {"POST", R"({"email":"dev@example.com","password":"wrong"})", 401},
        {"POST", R"({"email":"dev@example.com","password":"S3CRET"})", 401},
        {"POST", R"({"email":"nobody@example.com","password":"s3cret"})", 401},
        {"POST", R"({"email":"dev@example.com","password":"hunter2"})", 401},  // another account's password
        {"POST", "not json", 400},
        {"POST", R"({"email":1,"password":"s3cret"})", 400},
        {"GET", "", 405},
    };
    for (const auto& c : cases) {
        auto res = httpRequest(url(), c.method, "/v1/auth/login", c.body);
        EXPECT_EQ(res.Status, c.status) << c.body;
        // Refusals are JSON too, including the 405 for a wrong method.
        EXPECT_EQ(res.Headers["content-type"], "application/json");
    }
}

TEST_F(RelayApi, RefreshGivesANewAccessTokenAndKeepsTheRefreshToken) {
    auto t = login(url(), "dev@example.com", "s3cret");
    // Without this step the new token would be issued at the same second and expires_at could not
    // differ. After it the new expiry lies 100 seconds beyond the first.
    clock.advance(std::chrono::seconds(100));
    auto res = httpRequest(url(), "POST", "/v1/auth/refresh", R"({"refresh_token":")" + t.Refresh + "\"}");
    ASSERT_EQ(res.Status, 200) << res.Body;
    auto obj = json::parseObject(res.Body);
    ASSERT_TRUE(obj);
    const auto& data = obj->at("data").as_object();
    EXPECT_NE(data.at("access_token").as_string(), t.Access);
    EXPECT_EQ(data.at("refresh_token").as_string(), t.Refresh);
    EXPECT_NE(data.at("expires_at").as_string(), t.ExpiresAt);
    EXPECT_EQ(jwtPayload(std::string(data.at("access_token").as_string())).at("email"), "dev@example.com");

    // An unknown or empty token is a well-formed request that fails to authenticate, hence 401. A
    // JSON array is not a request object at all, hence 400.
    EXPECT_EQ(httpRequest(url(), "POST", "/v1/auth/refresh", R"({"refresh_token":"rt_unknown"})").Status, 401);
    EXPECT_EQ(httpRequest(url(), "POST", "/v1/auth/refresh", R"({"refresh_token":""})").Status, 401);
    EXPECT_EQ(httpRequest(url(), "POST", "/v1/auth/refresh", "[]").Status, 400);
}

TEST_F(RelayApi, EndpointsBelongToTheTokensAccount) {
    auto dev = login(url(), "dev@example.com", "s3cret");
    auto res = httpRequest(url(), "GET", "/v1/endpoints", "", {{"Authorization", "Bearer " + dev.Access}});
    ASSERT_EQ(res.Status, 200) << res.Body;
    auto obj = json::parseObject(res.Body);
    ASSERT_TRUE(obj);
    const auto& list = obj->at("data").as_array();
    // Payments and orders name no owner in standardOptions and fall to dev, the first user there.
    // Alerts names ops and must not show up in this list.
    ASSERT_EQ(list.size(), 2u);
    const auto& first = list[0].as_object();
    EXPECT_EQ(first.at("slug"), "payments");
    EXPECT_EQ(first.at("name"), "Payments");
    // The relay's directory can't be reached from here, so an equal one is built to get the
    // expected id.
    EXPECT_EQ(first.at("id"), json::value(relay::Directory(standardOptions()).endpointBySlug("payments")->ID));
    EXPECT_TRUE(first.at("public_id").as_string().starts_with("pub_"));
    EXPECT_EQ(list[1].as_object().at("slug"), "orders");

    auto ops = login(url(), "ops@example.com", "hunter2");
    // The scheme is written in lower case on purpose: "bearer" must work as well as "Bearer".
    res = httpRequest(url(), "GET", "/v1/endpoints", "", {{"Authorization", "bearer " + ops.Access}});
    ASSERT_EQ(res.Status, 200);
    // Compares the whole body, which also pins the order of the keys and the newline at the end.
    EXPECT_EQ(res.Body, R"({"data":[{"id":")" + relay::Directory(standardOptions()).endpointBySlug("alerts")->ID +
                            R"(","name":"Alerts","slug":"alerts","public_id":")" +
                            relay::Directory(standardOptions()).endpointBySlug("alerts")->PublicID + "\"}]}\n");
}

TEST_F(RelayApi, EndpointsRefuseMissingForgedAndExpiredTokens) {
    auto t = login(url(), "dev@example.com", "s3cret");
    // A token signed by another relay process (another random key).
    RunningRelay other(standardOptions());
    // Same account and password as the token above, so what sets this one apart is the key that
    // signed it.
    auto foreign = login(other.url, "dev@example.com", "s3cret");
    // The right signature over a changed payload.
    std::string tampered = t.Access;
    // Flips the lowest bit of the third character after the first dot. In a payload that opens
    // with a brace, a quote and a lower-case letter that character is J, which turns into K, so
    // the text is still Base64 and the signature check has to catch it.
    tampered[tampered.find('.') + 3] ^= 1;

    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string error;
    };
    const Case cases[] = {
        {{}, "invalid token"},
        {{{"Authorization", "Basic abc"}}, "invalid token"},
        {{{"Authorization", "Bearer " + foreign.Access}}, "invalid token"},
        {{{"Authorization", "Bearer " + tampered}}, "invalid token"},
        {{{"Authorization", "Bearer not.a.jwt"}}, "invalid token"},
    };
    for (const auto& c : cases) {
        auto res = httpRequest(url(), "GET", "/v1/endpoints", "", c.headers);
        EXPECT_EQ(res.Status, 401);
        EXPECT_NE(res.Body.find(c.error), std::string::npos) << res.Body;
        // The header tells the client which scheme to use, and it comes with the 401 whether the
        // token was missing or bad.
        EXPECT_EQ(res.Headers["www-authenticate"], "Bearer");
    }

    // The token was issued at second 0 with a life of 600. At 599 it is still good, and at exactly
    // 600 it has expired, so the expiry second itself is already too late.
    clock.advance(std::chrono::seconds(599));
    EXPECT_EQ(httpRequest(url(), "GET", "/v1/endpoints", "", {{"Authorization", "Bearer " + t.Access}}).Status, 200);
    clock.advance(std::chrono::seconds(1));
    auto res = httpRequest(url(), "GET", "/v1/endpoints", "", {{"Authorization", "Bearer " + t.Access}});
    EXPECT_EQ(res.Status, 401);
    // An expired token gets its own message, apart from the "invalid token" of the cases above.
    EXPECT_NE(res.Body.find("token expired"), std::string::npos);
    // The refresh token outlives the access token.
    EXPECT_EQ(httpRequest(url(), "POST", "/v1/auth/refresh", R"({"refresh_token":")" + t.Refresh + "\"}").Status, 200);
}

TEST_F(RelayApi, UnknownRoutesAndPlainTunnelRequests) {
    EXPECT_EQ(httpRequest(url(), "GET", "/v1/nothing").Status, 404);
    // The path is known but not for POST, so the answer is 405 and not 404.
    EXPECT_EQ(httpRequest(url(), "POST", "/v1/endpoints").Status, 405);
    // This request carries no upgrade headers, so the relay answers 426, Upgrade Required, instead
    // of opening a tunnel.
    auto res = httpRequest(url(), "GET", "/v1/tunnel/connect");
    EXPECT_EQ(res.Status, 426);
}

}  // namespace
