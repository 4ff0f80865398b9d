/*
 * Exercises sign-in, authorised requests and token refresh over HTTP, along with the credentials
 * file they leave behind. The fixture tests run against a real relay on a local port, where tokens
 * are issued and refused in earnest. The others use a scripted server whose canned reply forces
 * one outcome, then read back the requests it recorded. A client is given a pointer to the test's
 * own Credentials, so a refresh shows up in that record as well as on disk. Tests that read or
 * write the file hold a TempHome, which must exist before the first login, save or load.
 */
#include "daemon/client.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "daemon/auth.hpp"
#include "daemon/util/base64.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace quillfen::daemon;
using quillfen::testing::HttpTestServer;
using quillfen::testing::TempHome;
using quillfen::testing::TestHttpReply;
using quillfen::testing::TestHttpRequest;
using namespace std::chrono_literals;

namespace {

// Decodes an endpoint listing into the ids it holds.
APIClient::Decoder endpointIds(std::vector<std::string>& out) {
    // The lambda keeps a reference to the caller's vector, so that vector must outlive the
    // decoder. The vector is cleared once the value is known to be an object. An entry whose id
    // can't be read ends the loop with that error, leaving the ids before it in place.
    return [&out](const json::value& v) -> Status {
        if (!v.is_object()) return fail("not an object");
        out.clear();
        auto* arr = json::find(v.get_object(), "data");
        if (!arr || !arr->is_array()) return fail("data is not a list");
        for (const auto& e : arr->get_array()) {
            std::string id;
            if (auto s = json::readString(e.as_object(), "id", id); !s) return s;
            out.push_back(id);
        }
        return {};
    };
}

TestHttpReply jsonReply(int status, std::string body) {
    TestHttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// An empty argument leaves its member out altogether instead of sending an empty string. So
// tokenAnswer("a1", "", "") gives {"data":{"access_token":"a1"}}, which lets the refresh cases
// tell an absent member from a replaced one.
std::string tokenAnswer(const std::string& access, const std::string& refresh, const std::string& expires) {
    json::object data;
    if (!access.empty()) data["access_token"] = access;
    if (!refresh.empty()) data["refresh_token"] = refresh;
    if (!expires.empty()) data["expires_at"] = expires;
    json::object o;
    o["data"] = data;
    return json::write(o);
}

class AccountWithRelay : public ::testing::Test {
protected:
    void SetUp() override {
        relay::Options opts = relaytest::standardOptions();
        // Port 0 lets the system pick a free port, so the address is known only once the relay
        // runs. Tests must take it from url().
        opts.ListenPort = 0;
        running = std::make_unique<relaytest::RunningRelay>(opts);
    }
    std::string url() const { return running->url; }

    // Declared before the relay, and so destroyed after it: the temporary home is still there
    // while the relay shuts down.
    TempHome home;
    std::unique_ptr<relaytest::RunningRelay> running;
};

}  // namespace

TEST_F(AccountWithRelay, GetListsEndpointsWithTheBearerToken) {
    auto creds = Login(url(), "dev@example.com", "s3cret");
    ASSERT_TRUE(creds) << creds.error().text();
    auto client = NewAPIClient(&*creds);
    ASSERT_TRUE(client);
    std::vector<std::string> ids;
    ASSERT_TRUE(client->Get("/v1/endpoints", endpointIds(ids)));
    EXPECT_EQ(ids.size(), 2u);
}

TEST_F(AccountWithRelay, ExpiredAccessTokenIsRefreshedOnceAndTheRequestRepeated) {
    auto creds = Login(url(), "dev@example.com", "s3cret");
    ASSERT_TRUE(creds);
    // Only the copy in memory is spoiled; the file still holds the session that Login saved. The
    // request is therefore refused first, and succeeds only through the refresh token.
    creds->AccessToken = "not-a-token-the-relay-knows";
    auto client = NewAPIClient(&*creds);
    std::vector<std::string> ids;
    ASSERT_TRUE(client->Get("/v1/endpoints", endpointIds(ids)));
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_NE(creds->AccessToken, "not-a-token-the-relay-knows");
    // The refreshed session is on disk too.
    auto onDisk = LoadCredentials();
    ASSERT_TRUE(onDisk);
    // The file must have been written again after the login, since the token now in memory came
    // from the refresh.
    EXPECT_EQ(onDisk->AccessToken, creds->AccessToken);
}

TEST_F(AccountWithRelay, RefusedRefreshMeansTheSessionExpired) {
    auto creds = Login(url(), "dev@example.com", "s3cret");
    ASSERT_TRUE(creds);
    creds->AccessToken = "stale";
    // With both tokens unknown to the relay, the refresh is refused as well, and the caller sees
    // one message telling them to log in again instead of a bare status.
    creds->RefreshToken = "unknown-refresh-token";
    auto client = NewAPIClient(&*creds);
    Status s = client->Get("/v1/endpoints");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "session expired; please run 'qf login' again");
}

TEST_F(AccountWithRelay, LoginStoresTheSessionAndKeepsTheDaemonId) {
    Credentials old;
    old.AccessToken = "old";
    // The daemon id is set only in the file saved beforehand. Finding it in the result shows that
    // Login carries it over from the stored record while replacing the tokens.
    old.DaemonID = "d-123";
    ASSERT_TRUE(SaveCredentials(old));
    auto creds = Login(url(), "dev@example.com", "s3cret");
    ASSERT_TRUE(creds) << creds.error().text();
    EXPECT_EQ(creds->ServerURL, url());
    EXPECT_EQ(creds->DaemonID, "d-123");
    EXPECT_FALSE(creds->TenantID.empty());
    // The tenant id isn't a separate answer from the relay here: it must equal the "tid" claim
    // inside the access token.
    EXPECT_EQ(creds->TenantID, relaytest::jwtPayload(creds->AccessToken).at("tid").as_string());
    auto onDisk = LoadCredentials();
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, *creds);
}

TEST_F(AccountWithRelay, WrongPasswordLeavesTheFileAsItWas) {
    Credentials old;
    old.AccessToken = "old";
    ASSERT_TRUE(SaveCredentials(old));
    // Raw bytes are compared, not loaded records, so even a rewrite that changed just the
    // formatting would fail the test.
    std::string before = TempHome::readFile(CredentialsPath());
    auto creds = Login(url(), "dev@example.com", "wrong");
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().text(), "invalid email or password");
    EXPECT_EQ(TempHome::readFile(CredentialsPath()), before);
}

TEST(Login, AnswersAGoodServiceDoesNotSend) {
    TempHome home;
    std::string longAnswer = tokenAnswer("a.b.c", "r", "") ;
    // The first insert puts 9000 spaces before the last brace, the second a 9000-character member
    // right after the first one. The text stays valid JSON with a usable token, so its length of
    // over 18000 bytes is the only reason left for the expected parse failure.
    longAnswer.insert(longAnswer.size() - 1, std::string(9000, ' '));
    longAnswer.insert(1, "\"pad\":\"" + std::string(9000, 'x') + "\",");
    struct Case {
        TestHttpReply reply;
        std::string wantError;  // empty: success
    };
    // The last case shows that Login takes 201 as success, which RefreshToken does not. Its token
    // "one.two" has two parts instead of three, so the login succeeds with an empty tenant id.
    const std::vector<Case> cases = {
        {jsonReply(403, "forbidden here"), "login failed (403): forbidden here"},
        {jsonReply(500, ""), "login failed (500): "},
        {jsonReply(200, "{}"), "login failed: empty access token in response"},
        {jsonReply(200, "not json"), "parse login response: "},
        {jsonReply(200, R"({"data":{"access_token":7}})"), "parse login response: "},
        {jsonReply(200, longAnswer), "parse login response: "},
        {jsonReply(200, std::string(10000, 'e')), "parse login response: "},
        {jsonReply(201, tokenAnswer("one.two", "", "")), ""},
    };
    for (const auto& c : cases) {
        HttpTestServer server([&](const TestHttpRequest&) { return c.reply; });
        auto creds = Login(server.url(""), "a@b.c", "pw");
        if (c.wantError.empty()) {
            ASSERT_TRUE(creds) << creds.error().text();
            EXPECT_EQ(creds->TenantID, "");
            EXPECT_EQ(creds->RefreshToken, "");
            continue;
        }
        ASSERT_FALSE(creds);
        EXPECT_EQ(creds.error().text().rfind(c.wantError, 0), 0u) << creds.error().text();
        // A trailing space in wantError marks a prefix whose remainder, such as the parser's own
        // message, isn't pinned down. Without one the whole text must match, so "login failed
        // (403): forbidden here" allows nothing after it.
        if (c.wantError.back() != ' ') {
            EXPECT_EQ(creds.error().text(), c.wantError);
        }
    }
}

TEST(Login, SendsEmailThenPasswordAsJsonWithoutAuthorization) {
    TempHome home;
    HttpTestServer server([](const TestHttpRequest&) { return jsonReply(401, ""); });
    auto creds = Login(server.url(""), "a<b@c.d", "p\"w");
    ASSERT_FALSE(creds);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/auth/login");
    EXPECT_EQ(reqs[0].body, R"({"email":"a\u003cb@c.d","password":"p\"w"})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
}

TEST(Login, UnreachableServiceIsARequestFailure) {
    TempHome home;
    uint16_t port;
    {
        // The inner scope ends this server before the login, which leaves a port number where
        // nothing is expected to answer.
        HttpTestServer gone([](const TestHttpRequest&) { return TestHttpReply{}; });
        port = gone.port();
    }
    auto creds = Login("http://127.0.0.1:" + std::to_string(port), "a", "b");
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().text().rfind("login request failed: request failed: ", 0), 0u) << creds.error().text();
    // The bracket of the IPv6 host is never closed, so the failure comes while the request is
    // being built, before any connection. Hence "create request" where the case above has "request
    // failed".
    auto bad = Login("http://[zz", "a", "b");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("login request failed: create request: ", 0), 0u) << bad.error().text();
}

TEST(ExtractTenantID, ReadsOnlyAWellFormedStringClaim) {
    // The first and last parts are filler, as the outcome hangs on there being three parts and on
    // what the middle one holds.
    auto tok = [](const std::string& payload) { return "h." + base64::encodeUrlRaw(payload) + ".s"; };
    // The claim name matches in either case, and a value that isn't a string counts as absent. In
    // the padded case the 13 payload bytes become 20 characters ending in "==", which the unpadded
    // URL form doesn't allow. Every failure gives an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {tok(R"({"tid":"t-1"})"), "t-1"},
        {tok(R"({"TID":"t-2"})"), "t-2"},
        {tok(R"({"tid":5})"), ""},
        {tok(R"({})"), ""},
        {tok(R"([1])"), ""},
        {"h." + base64::encodeStd(R"({"tid":"t-1"})") + ".s", ""},  // padded standard Base64
        {"only.two", ""},
        {"a.b.c.d", ""},
        {"", ""},
    };
    for (const auto& [token, want] : cases) EXPECT_EQ(extractTenantIDFromJWT(token), want) << token;
}

TEST(ApiClient, NoStoredSessionIsNotLoggedIn) {
    TempHome home;
    auto client = NewAPIClient();
    ASSERT_FALSE(client);
    // Only the start is checked, because the text after the colon is the reason the stored session
    // couldn't be loaded.
    EXPECT_EQ(client.error().text().rfind("not logged in; run 'qf login' first: ", 0), 0u) << client.error().text();
}

TEST(ApiClient, GetOutcomes) {
    TempHome home;
    // Longer than the part of an error body that is kept. Of these 5000 characters the message
    // must hold exactly the first 4096, and since the expected text doesn't end in a space, it is
    // compared in full.
    std::string big(5000, 'z');
    struct Case {
        TestHttpReply reply;
        bool decode;
        std::string want;  // empty: success; else a prefix of the error
    };
    const std::vector<Case> cases = {
        {jsonReply(200, "garbage"), false, ""},  // no value to fill: body not read
        {jsonReply(200, "garbage"), true, "decode response: "},
        {jsonReply(200, R"({"data":[]} trailing)"), true, ""},  // the first JSON value counts
        {jsonReply(500, big), false, "API error (500): " + big.substr(0, 4096)},
        {jsonReply(404, "nope"), false, "API error (404): nope"},
    };
    for (const auto& c : cases) {
        HttpTestServer server([&](const TestHttpRequest&) { return c.reply; });
        Credentials creds;
        creds.ServerURL = server.url("");
        creds.AccessToken = "tok";
        auto client = NewAPIClient(&creds);
        std::vector<std::string> ids;
        Status s = client->Get("/v1/endpoints", c.decode ? endpointIds(ids) : APIClient::Decoder{});
        if (c.want.empty()) {
            EXPECT_TRUE(s) << s.error().text();
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().text().rfind(c.want, 0), 0u) << s.error().text();
            if (c.want.back() != ' ') {
                EXPECT_EQ(s.error().text(), c.want);
            }
        }
        // One request per case: neither a 500 or 404 nor a reply that can't be decoded makes the
        // client try again.
        ASSERT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer tok");
    }
}

// The scripted server grants the refresh yet refuses each other request, so a client that
// refreshed on every 401 would loop without end. Three requests are allowed: the original, the
// refresh, and one repeat with the new token.
TEST(ApiClient, A401AfterASuccessfulRefreshGivesUpAfterOneRepeat) {
    TempHome home;
    HttpTestServer server([](const TestHttpRequest& r) {
        if (r.target == "/v1/auth/refresh") return jsonReply(200, tokenAnswer("new-access", "", ""));
        return jsonReply(401, "");
    });
    Credentials creds;
    creds.ServerURL = server.url("");
    creds.AccessToken = "old-access";
    creds.RefreshToken = "r";
    auto client = NewAPIClient(&creds);
    Status s = client->Get("/v1/endpoints");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "session expired; please run 'qf login' again");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old-access");
    EXPECT_EQ(reqs[1].target, "/v1/auth/refresh");
    EXPECT_EQ(reqs[1].body, R"({"refresh_token":"r"})");
    // The refresh token goes in the body alone; the refused access token must not be sent along
    // with it.
    EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
    EXPECT_EQ(reqs[2].header("Authorization"), "Bearer new-access");
}

TEST(ApiClient, RefreshUpdatesTheRecordInPlace) {
    struct Case {
        TestHttpReply reply;
        std::string want;  // error prefix, empty: success
        Credentials after;
    };
    Credentials start;
    start.AccessToken = "a0";
    start.RefreshToken = "r0";
    start.ExpiresAt = "2030-01-01T00:00:00Z";
    start.TenantID = "t";
    start.DaemonID = "d";
    // Builds the expected record from the starting one, so the tenant and daemon ids must come
    // through a refresh untouched.
    auto with = [&](std::string a, std::string r, std::string e) {
        Credentials c = start;
        c.AccessToken = a;
        c.RefreshToken = r;
        c.ExpiresAt = e;
        return c;
    };
    // A missing refresh token or expiry keeps its old value, but a missing access token empties
    // the field, as the third case shows. Any status but 200 is refused here, even 201, and a
    // failed refresh leaves the record equal to start.
    const std::vector<Case> cases = {
        {jsonReply(200, tokenAnswer("a1", "r1", "2031-01-01T00:00:00Z")), "", with("a1", "r1", "2031-01-01T00:00:00Z")},
        {jsonReply(200, tokenAnswer("a1", "", "")), "", with("a1", "r0", "2030-01-01T00:00:00Z")},
        {jsonReply(200, tokenAnswer("", "r1", "")), "", with("", "r1", "2030-01-01T00:00:00Z")},
        {jsonReply(201, tokenAnswer("a1", "r1", "")), "refresh failed with status 201", start},
        {jsonReply(401, ""), "refresh failed with status 401", start},
        {jsonReply(200, "{\"data\":"), "invalid JSON", start},
        {jsonReply(200, R"({"data":{"access_token":1}})"), "json: cannot unmarshal", start},
    };
    for (const auto& c : cases) {
        // A new home for each case, so a file saved by an earlier success can't be mistaken for
        // one written by a later failure.
        TempHome home;
        HttpTestServer server([&](const TestHttpRequest&) { return c.reply; });
        Credentials creds = start;
        creds.ServerURL = server.url("");
        auto client = NewAPIClient(&creds);
        Status s = client->RefreshToken();
        Credentials want = c.after;
        // The server's address differs from case to case, so it can't be part of the table.
        want.ServerURL = creds.ServerURL;
        EXPECT_EQ(creds, want);
        if (c.want.empty()) {
            ASSERT_TRUE(s) << s.error().text();
            auto onDisk = LoadCredentials();
            ASSERT_TRUE(onDisk);
            EXPECT_EQ(*onDisk, want);
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().text().rfind(c.want, 0), 0u) << s.error().text();
            EXPECT_FALSE(TempHome::exists(CredentialsPath())) << CredentialsPath() << " after: " << s.error().text();
        }
    }
}

TEST(ApiClient, RefreshWithoutARefreshToken) {
    Credentials creds;
    creds.ServerURL = "http://127.0.0.1:1";
    auto client = NewAPIClient(&creds);
    // The missing token is noticed before anything is sent; otherwise the error would be about
    // connecting to port 1.
    EXPECT_EQ(client->RefreshToken().error().text(), "no refresh token available");
}

TEST(ApiClient, PostRawWithoutBodyAndTrailingSlashOrigin) {
    HttpTestServer server([](const TestHttpRequest&) { return jsonReply(418, "teapot"); });
    Credentials creds;
    creds.ServerURL = server.url("/");
    auto client = NewAPIClient(&creds);
    auto resp = client->PostRaw("/v1/x", nullptr);
    ASSERT_TRUE(resp);
    // PostRaw hands the status back as a result, where Get turns a 404 or 500 into an error.
    EXPECT_EQ(resp->status, 418);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Origin and path are joined as they stand, so an origin ending in a slash yields a double
    // one.
    EXPECT_EQ(reqs[0].target, "//v1/x");
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
    EXPECT_EQ(reqs[0].body, "");
}

TEST(EnsureFreshToken, RefreshesOnlyWithin30SecondsOfExpiry) {
    TempHome home;
    // Atomic because the handler runs while this thread is blocked waiting for its reply, and so
    // on another thread.
    std::atomic<int> refreshes = 0;
    HttpTestServer server([&](const TestHttpRequest&) {
        ++refreshes;
        return jsonReply(200, tokenAnswer("fresh", "", ""));
    });
    // The clock is passed in and fixed at 10:00:00 UTC, which makes the limits below exact.
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 10h;
    struct Case {
        std::string expiresAt;
        bool refresh;
    };
    // Exactly 30 seconds left means a refresh, 31 does not, and 30.999 does not either, so
    // fractions count. 11:00:31+01:00 is 10:00:31 UTC, hence also 31 seconds. A time that can't be
    // read counts as expired: the last case lies five minutes ahead, but has a space where the "T"
    // belongs.
    const std::vector<Case> cases = {
        {"2026-12-15T10:00:31Z", false},
        {"2026-12-15T11:00:31+01:00", false},
        {"2026-12-15T10:00:30Z", true},
        {"2026-12-15T10:00:30.999Z", false},
        {"2026-12-15T09:00:00Z", true},
        {"", true},
        {"tomorrow", true},
        {"2026-12-15 10:05:00Z", true},
    };
    for (const auto& c : cases) {
        // The server and its counter are shared by the cases, so the count has to start again for
        // each.
        refreshes = 0;
        Credentials creds;
        creds.ServerURL = server.url("");
        creds.AccessToken = "old";
        creds.RefreshToken = "r";
        creds.ExpiresAt = c.expiresAt;
        ASSERT_TRUE(ensureFreshToken(creds, now));
        EXPECT_EQ(refreshes.load(), c.refresh ? 1 : 0) << c.expiresAt;
        EXPECT_EQ(creds.AccessToken, c.refresh ? "fresh" : "old");
    }
    // An empty expiry calls for a refresh, and with no refresh token to use, that failure is
    // returned to the caller instead of being passed over.
    Credentials none;
    none.ServerURL = server.url("");
    EXPECT_EQ(ensureFreshToken(none, now).error().text(), "no refresh token available");
}
