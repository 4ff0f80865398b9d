#include "daemon/credentials.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "tests/support/fixtures.hpp"
#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace quillfen::daemon;
using quillfen::testing::readFixture;
using quillfen::testing::TempHome;

namespace {

const Credentials kFull{
    .AccessToken = "eyJhbGciOiJIUzI1NiJ9.eyJ0aWQiOiJ0LTEifQ.c2ln",
    .RefreshToken = "rt-<1>&2",
    .ExpiresAt = "2026-12-15T04:00:00+01:00",
    .TenantID = "t-1",
    .ServerURL = "https://relay.example.test:8443",
    .DaemonID = "dmn_42",
};
const Credentials kNoDaemon{.AccessToken = "at", .RefreshToken = "rt", .ServerURL = "http://127.0.0.1:9000"};

class CredentialsStore : public ::testing::Test {
protected:
    TempHome home;
    std::string dir() const { return TempHome::native(home.path() + "/.config/qf"); }
    std::string file() const { return TempHome::native(dir() + "/credentials.json"); }
    // The error text ends with the system's words for a missing file or folder.
    static ::testing::AssertionResult saysNotFound(const std::string& text) {
        for (const auto& words : TempHome::notFoundTexts())
            if (text.ends_with(": " + words)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not a missing-file error: " << text;
    }
};

TEST_F(CredentialsStore, Paths) {
    EXPECT_EQ(CredentialsPath(), file());
    EXPECT_EQ(ConfigDir(), dir());
    home.setLocalAppData("");
    EXPECT_EQ(ConfigDir(), dir());
    home.setLocalAppData(home.path() + "/AppData/Local/");
    EXPECT_EQ(ConfigDir(), TempHome::native(home.path() + "/AppData/Local/qf"));
    EXPECT_EQ(CredentialsPath(), file());  // never under LOCALAPPDATA
}

TEST_F(CredentialsStore, SaveWritesTheExactFormat) {
    ASSERT_TRUE(SaveCredentials(kFull));
    EXPECT_EQ(TempHome::readFile(file()), readFixture("credentials_full.json"));
    ASSERT_TRUE(SaveCredentials(kNoDaemon));
    std::string text = TempHome::readFile(file());
    EXPECT_EQ(text, readFixture("credentials_no_daemon_id.json"));
    EXPECT_TRUE(text.ends_with("\"server_url\": \"http://127.0.0.1:9000\"\n}"));
}

TEST_F(CredentialsStore, EscapesSeparatorsAndControlCharacters) {
    Credentials c{.AccessToken = "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\"\\\n\x01", .TenantID = "\xc3\xa4"};
    EXPECT_EQ(encodeCredentials(c),
              "{\n  \"access_token\": \"a\\u2028b\\u2029c\\\"\\\\\\n\\u0001\",\n  \"refresh_token\": \"\",\n"
              "  \"expires_at\": \"\",\n  \"tenant_id\": \"\xc3\xa4\",\n  \"server_url\": \"\"\n}");
}

TEST_F(CredentialsStore, SaveCreatesOwnerOnlyFoldersAndFile) {
    ASSERT_FALSE(TempHome::exists(home.path() + "/.config"));
    ASSERT_TRUE(SaveCredentials(kFull));
#if !defined(_WIN32)  // Windows keeps no permission bits
    EXPECT_EQ(TempHome::mode(home.path() + "/.config"), 0700u);
    EXPECT_EQ(TempHome::mode(dir()), 0700u);
    EXPECT_EQ(TempHome::mode(file()), 0600u);
#endif
    EXPECT_EQ(TempHome::list(dir()), std::vector<std::string>{"credentials.json"});  // no temporary left
}

#if !defined(_WIN32)
TEST_F(CredentialsStore, ExistingFoldersKeepTheirMode) {
    ASSERT_EQ(::mkdir((home.path() + "/.config").c_str(), 0755), 0);
    ::chmod((home.path() + "/.config").c_str(), 0755);
    ASSERT_TRUE(SaveCredentials(kFull));
    EXPECT_EQ(TempHome::mode(home.path() + "/.config"), 0755u);
}
#endif

TEST_F(CredentialsStore, SaveReplacesAndLoadReadsBack) {
    ASSERT_TRUE(SaveCredentials(kFull));
    ASSERT_TRUE(SaveCredentials(kNoDaemon));
    auto c = LoadCredentials();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, kNoDaemon);
    EXPECT_EQ(TempHome::list(dir()), std::vector<std::string>{"credentials.json"});
}

TEST_F(CredentialsStore, LoadsTheFixtures) {
    TempHome::writeFile(file(), readFixture("credentials_full.json"));
    auto c = LoadCredentials();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, kFull);
}

TEST_F(CredentialsStore, MissingFileIsAnUnwrappedReadError) {
    auto c = LoadCredentials();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().text().starts_with("open " + file() + ": ")) << c.error().text();
    EXPECT_TRUE(saysNotFound(c.error().text()));
    EXPECT_EQ(c.error().inner(), nullptr);
}

TEST_F(CredentialsStore, LenientReading) {
    struct Case {
        const char* text;
        Credentials want;
    } cases[] = {
        {"{}", {}},
        {"null", {}},
        {R"({"ACCESS_TOKEN":"a","Refresh_Token":"r","EXPIRES_AT":"e","tenant_ID":"t","Server_Url":"s","DAEMON_ID":"d"})",
         {"a", "r", "e", "t", "s", "d"}},
        {R"({"daemon_id":"d","access_token":"a"})", {.AccessToken = "a", .DaemonID = "d"}},
        {R"({"access_token":null,"refresh_token":"r","unknown":{"x":[1,2,{}]},"n":5})", {.RefreshToken = "r"}},
        {" \n\t{\"tenant_id\":\"t\"}\n ", {.TenantID = "t"}},
        {R"({"server_url":"\u003chttps://x\u003e"})", {.ServerURL = "<https://x>"}},
    };
    for (const auto& c : cases) {
        auto got = decodeCredentials(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST_F(CredentialsStore, EmptyObjectCountsAsSignedIn) {
    TempHome::writeFile(file(), "{}");
    auto c = LoadCredentials();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->AccessToken, "");
}

TEST_F(CredentialsStore, BadContentFailsAndIsLeftAlone) {
    const std::string bad[] = {
        "",
        "   ",
        R"({"access_token":"abc)",
        R"({"access_token":"abc",)",
        R"({"access_token":5})",
        R"({"refresh_token":true})",
        R"({"expires_at":{"t":1}})",
        R"({"daemon_id":["d"]})",
        R"({"ACCESS_TOKEN":1.5})",
        R"([{"access_token":"a"}])",
        R"("access_token")",
        "{} {}",
        "\xef\xbb\xbf{}",  // byte order mark
        std::string("{\"access_token\":\"a\0b\"}", 21),
    };
    for (const auto& text : bad) {
        TempHome::writeFile(file(), text);
        EXPECT_FALSE(LoadCredentials()) << text;
        EXPECT_EQ(TempHome::readFile(file()), text);  // never repaired or rewritten
    }
}

TEST_F(CredentialsStore, InvalidUtf8LoadsAndSavesAsValidJson) {
    TempHome::writeFile(file(), "{\"access_token\":\"a\xff\xfe" "b\",\"tenant_id\":\"\xc3\"}");
    auto c = LoadCredentials();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->AccessToken, "a\xff\xfe" "b");
    ASSERT_TRUE(SaveCredentials(*c));
    auto again = LoadCredentials();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->AccessToken, "a\xef\xbf\xbd\xef\xbf\xbd" "b");  // U+FFFD twice
    EXPECT_EQ(again->TenantID, "\xef\xbf\xbd");
}

TEST_F(CredentialsStore, HugeValuesRoundTrip) {
    Credentials big{.AccessToken = std::string(8 << 20, 'x'), .RefreshToken = std::string(1 << 20, '<')};
    ASSERT_TRUE(SaveCredentials(big));
    EXPECT_EQ(TempHome::readFile(file()).size(), encodeCredentials({}).size() + (8u << 20) + 6 * (1u << 20));
    auto c = LoadCredentials();
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, big);
}

TEST_F(CredentialsStore, ExtraMembersAreDroppedOnTheNextSave) {
    TempHome::writeFile(file(), R"({"access_token":"a","profile":"work","daemon_id":"d"})");
    auto c = LoadCredentials();
    ASSERT_TRUE(c);
    ASSERT_TRUE(SaveCredentials(*c));
    EXPECT_EQ(TempHome::readFile(file()),
              "{\n  \"access_token\": \"a\",\n  \"refresh_token\": \"\",\n  \"expires_at\": \"\",\n"
              "  \"tenant_id\": \"\",\n  \"server_url\": \"\",\n  \"daemon_id\": \"d\"\n}");
}

TEST_F(CredentialsStore, AFailedSaveKeepsTheOldFile) {
    ASSERT_TRUE(SaveCredentials(kFull));
    const std::string before = TempHome::readFile(file());
    // A folder in the file's place makes the final rename fail.
    std::string blocked = home.path() + "/blocked";
    home.setHome(blocked);
    TempHome::writeFile(blocked + "/.config/qf/credentials.json/keep", "x");
    auto s = SaveCredentials(kNoDaemon);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().contains("credentials.json")) << s.error().text();
    EXPECT_EQ(TempHome::list(blocked + "/.config/qf"), std::vector<std::string>{"credentials.json"});
    // A file where a folder should be stops the save before anything is written.
    home.setHome(home.path());
    TempHome::writeFile(home.path() + "/plain", "");
    home.setHome(home.path() + "/plain");
    EXPECT_FALSE(SaveCredentials(kNoDaemon));
    home.setHome(home.path());
    EXPECT_EQ(TempHome::readFile(file()), before);
}

TEST_F(CredentialsStore, DeleteTwiceReportsTheMissingFile) {
    ASSERT_TRUE(SaveCredentials(kFull));
    ASSERT_TRUE(DeleteCredentials());
    EXPECT_FALSE(TempHome::exists(file()));
    EXPECT_TRUE(TempHome::exists(dir()));
    auto s = DeleteCredentials();
    ASSERT_FALSE(s);
    EXPECT_TRUE(saysNotFound(s.error().text()));
    EXPECT_FALSE(LoadCredentials());
}

}  // namespace
