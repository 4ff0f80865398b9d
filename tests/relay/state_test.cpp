// The relay's state file: a relay restarted with it keeps its clients signed
// in (access tokens, refresh tokens and daemon ids stay good); a file that
// does not load stops the start and is left untouched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "daemon/util/files.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/temp_home.hpp"
#include "tools/relay/state.hpp"

using namespace quillfen;
using namespace quillfen::relay;
using namespace quillfen::relaytest;
using quillfen::testing::TempHome;

namespace {

// GoogleTest builds a new fixture for each test, so tests do not share `dir`. `path` is computed
// from `dir`, which therefore has to be declared first.
struct StateFileTest : ::testing::Test {
    TempHome dir;
    std::string path = dir.path() + "/relay-state.json";

    Options options(bool withState = true) {
        Options o = standardOptions();
        if (withState) o.StateFile = path;
        return o;
    }

    // The daemon id the relay hands out for this token and stored id.
    static std::string tunnelId(const std::string& url, const std::string& token,
                                                 const std::string& stored = {}) {
        // Failures are thrown because the ASSERT macros work only in functions that return void.
        auto client = TunnelClient::connect(url);
        if (!client) throw std::runtime_error(client.error().text());
        auto ok = (*client)->authenticate(token, stored);
        if (!ok) throw std::runtime_error(ok.error().text());
        return std::string(ok->at("daemon_id").as_string());
    }
};

TEST_F(StateFileTest, ARestartedRelayKeepsTokensAndDaemonIds) {
    Tokens tokens;
    std::string daemonId;
    {
        // The inner scope destroys this relay before the file is examined and the second one
        // starts; only the tokens and the id are carried over.
        RunningRelay first(options());
        tokens = login(first.url, "dev@example.com", "s3cret");
        daemonId = tunnelId(first.url, tokens.Access);
    }
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone,
    // as the file holds the signing key and refresh tokens.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    RunningRelay second(options());
    // The access token signed by the first process is still good.
    auto listed = httpRequest(second.url, "GET", "/v1/endpoints", {}, {{"Authorization", "Bearer " + tokens.Access}});
    EXPECT_EQ(listed.Status, 200) << listed.Body;
    // So is the refresh token.
    auto refreshed =
        httpRequest(second.url, "POST", "/v1/auth/refresh", R"({"refresh_token":")" + tokens.Refresh + R"("})");
    EXPECT_EQ(refreshed.Status, 200) << refreshed.Body;
    // And the daemon id is taken back.
    EXPECT_EQ(tunnelId(second.url, tokens.Access, daemonId), daemonId);
    // Each RunningRelay has its own log, so this line cannot come from the first relay.
    auto line = second.log->waitFor("connected");
    ASSERT_TRUE(line);
    // Checks that the relay itself counts the id as reused, beyond the two strings being equal.
    EXPECT_TRUE(line->at("daemon_id_reused").as_bool());
}

TEST_F(StateFileTest, WithoutAStateFileARestartSignsEveryoneOut) {
    Tokens tokens;
    {
        // The counterpart to the test above: the same steps without a file, which shows that it is
        // the file that carries the sign-ins across.
        RunningRelay first(options(false));
        tokens = login(first.url, "dev@example.com", "s3cret");
    }
    RunningRelay second(options(false));
    auto listed = httpRequest(second.url, "GET", "/v1/endpoints", {}, {{"Authorization", "Bearer " + tokens.Access}});
    EXPECT_EQ(listed.Status, 401);
    auto refreshed =
        httpRequest(second.url, "POST", "/v1/auth/refresh", R"({"refresh_token":")" + tokens.Refresh + R"("})");
    EXPECT_EQ(refreshed.Status, 401);
}

TEST_F(StateFileTest, AFileThatDoesNotLoadStopsTheStartAndStaysAsItWas) {
    RelayState good;
    // A key of the required 32 bytes makes `goodText` loadable, so its first half fails only
    // because it is cut.
    good.SigningKey = std::string(32, 'k');
    const std::string goodText = encodeRelayState(good);
    struct Case {
        const char* name;
        std::string content;
        std::string want;  // the error after "state file PATH: "
    };
    // The last two cases carry a key of accepted length, so that loading gets past "signing_key"
    // and reaches the part under test.
    const std::vector<Case> cases = {
        {"empty", "", "not JSON"},
        {"cut short", goodText.substr(0, goodText.size() / 2), "not JSON"},
        {"an array", "[]", "not a JSON object"},
        {"another version", R"({"version":2,"signing_key":"","refresh_tokens":{},"daemon_ids":{}})",
         "\"version\" must be 1"},
        {"a short key", R"({"version":1,"signing_key":"a2V5","refresh_tokens":{},"daemon_ids":{}})",
         "signing_key: 3 bytes, not 32"},
        {"a key that is not Base64", R"({"version":1,"signing_key":"***","refresh_tokens":{},"daemon_ids":{}})",
         "signing_key: not Base64"},
        {"a refresh token without account",
         R"({"version":1,"signing_key":"a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=","refresh_tokens":{"rt_1":{}},"daemon_ids":{}})",
         "refresh_tokens: \"email\" must be a string"},
        {"a daemon id mapped to a number",
         R"({"version":1,"signing_key":"a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=","refresh_tokens":{},"daemon_ids":{"dmn_1":5}})",
         "daemon_ids: each id must map to an e-mail address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome::writeFile(path, c.content);
        // Started directly, since RunningRelay throws on a failed start and the test needs the
        // error itself.
        auto relay = Relay::start(options(), {});
        ASSERT_FALSE(relay);
        // Compares only the beginning, which leaves room for further detail after the expected
        // text.
        EXPECT_TRUE(relay.error().text().starts_with("state file " + path + ": " + c.want)) << relay.error().text();
        EXPECT_EQ(files::readAll(path).value_or("<gone>"), c.content);
    }
}

TEST_F(StateFileTest, AMissingFileIsCreatedAtStart) {
    RunningRelay relay(options());
    // Nobody has signed in yet, so the file must have been written by the start itself, with a key
    // and no refresh tokens.
    auto text = files::readAll(path);
    ASSERT_TRUE(text) << text.error().text();
    auto st = decodeRelayState(*text);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->SigningKey.size(), 32u);
    EXPECT_TRUE(st->RefreshTokens.empty());
}

TEST(RelayStateFormat, EncodesAndDecodesEveryPart) {
    RelayState st;
    // The explicit length 3 keeps the leading zero byte, which would otherwise end the literal; 3
    // + 29 gives the required 32. Bytes that are not valid text must survive the encoding.
    st.SigningKey = std::string("\x00\x01\xff", 3) + std::string(29, 'z');
    st.RefreshTokens["rt_a"] = {"dev@example.com", "ten_1"};
    // The characters in this token must come back unchanged from the JSON text.
    st.RefreshTokens["rt_<&>"] = {"ops@example.com", "ten_2"};
    st.DaemonIds["dmn_1"] = "dev@example.com";
    auto back = decodeRelayState(encodeRelayState(st));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, st);
}

TEST(RelayOptions, StateTakesAFileName) {
    auto ok = parseArgs({"--user", "a@b.c:pw", "--state", "/tmp/x.json"});
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->Opts.StateFile, "/tmp/x.json");
    // Covers the "--state=NAME" spelling as well: with nothing after the equals sign it is
    // refused, and not taken as running without a state file.
    auto empty = parseArgs({"--user", "a@b.c:pw", "--state="});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "--state needs a file name");
}

}  // namespace
