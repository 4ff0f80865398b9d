/*
 * Checks how the desktop settings travel between a DesktopConfig and desktop.json. Saves are
 * compared byte for byte with fixtures, and the same fixtures are loaded back, so writer and
 * reader are held to one format. Loading from disk is lenient and falls back to defaults, while a
 * record from the page is refused on a wrong type. The remaining tests cover where the file lies,
 * saves that race and saves that fail. Tests on disk each work in their own temporary home.
 */
#include "desktop/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/env.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using quillfen::daemon::LocalRule;
using quillfen::testing::readFixture;
using quillfen::testing::TempHome;

namespace {

// The same starting record that changed() builds on, so a table row names just the fields that
// differ from it.
const DesktopConfig kDefaults{};

// E-mail, rules and notifications stay at their defaults, and these are left out when written.
// That is why this record gives exactly five keys.
DesktopConfig fiveKeys() {
    return DesktopConfig{.Host = "127.0.0.1",
                         .Port = 8080,
                         .Endpoints = "ep_1,ep_2",
                         .ServerURL = "http://127.0.0.1:9000",
                         .AutoStart = true};
}

// The first rule fills its match in full and has <, > and & in its name, which the fixture pins as
// written. The second leaves its match and its enabled flag at the defaults.
DesktopConfig full() {
    return DesktopConfig{
        .ServerURL = "https://relay.example.test",
        .Email = "ada+hooks@example.test",
        .LocalRules = {LocalRule{.ID = "r-1",
                                 .Name = "Orders <v2> & refunds",
                                 .Match = {.Text = "^/hooks/[0-9]+$",
                                           .Regex = true,
                                           .Fields = {"path"},
                                           .Methods = {"POST", "PUT"},
                                           .Status = "any",
                                           .Transformed = "yes",
                                           .Endpoint = "ep_1"},
                                 .ForwardTo = "localhost:4000/api",
                                 .Enabled = true},
                       LocalRule{.ID = "r-2", .Name = "Everything else", .ForwardTo = "localhost:5000"}},
    };
}

// Takes a generic lambda, so that rows can edit the defaults in place and still be written as one
// expression.
template <class F>
DesktopConfig changed(F f) {
    DesktopConfig c;
    f(c);
    return c;
}

// GoogleTest builds a new fixture object per test, so no test sees a file another one saved. dir()
// and file() name the place used while no local app data folder is set.
class Settings : public ::testing::Test {
protected:
    TempHome home;
    std::string dir() const { return TempHome::native(home.path() + "/.config/qf"); }
    std::string file() const { return TempHome::native(dir() + "/desktop.json"); }
};

TEST_F(Settings, PathFollowsConfigDir) {
    EXPECT_EQ(desktopConfigPath(), file());
    // The same call then gives another path: it is worked out each time, not remembered.
    // FailedSaveKeepsTheOldFile switches folders in this way.
    home.setLocalAppData(home.path() + "/Local");
    EXPECT_EQ(desktopConfigPath(), TempHome::native(home.path() + "/Local/qf/desktop.json"));
}

TEST_F(Settings, NoFileGivesTheDefaults) {
    auto c = loadDesktopConfig();
    EXPECT_EQ(c, kDefaults);
    // Spelled out because the comparison with kDefaults alone would still pass if a default value
    // were changed.
    EXPECT_EQ(c.Host, "localhost");
    EXPECT_EQ(c.Port, 3000);
    EXPECT_EQ(c.ServerURL, daemon::defaultServerURL);
    EXPECT_FALSE(c.AutoStart);
    EXPECT_TRUE(c.Email.empty() && c.LocalRules.empty() && c.Endpoints.empty());
    EXPECT_FALSE(TempHome::exists(file()));  // loading writes nothing
}

TEST_F(Settings, SaveWritesTheExactFormat) {
    ASSERT_TRUE(saveDesktopConfig(fiveKeys()));
    EXPECT_EQ(TempHome::readFile(file()), readFixture("desktop_five_keys.json"));
    // Saves over the existing file, so this also shows that the shorter first record is fully
    // replaced.
    ASSERT_TRUE(saveDesktopConfig(full()));
    EXPECT_EQ(TempHome::readFile(file()), readFixture("desktop_full.json"));
#if !defined(_WIN32)  // Windows keeps no permission bits
    // Owner only, for the folder as well as the file.
    EXPECT_EQ(TempHome::mode(dir()), 0700u);
    EXPECT_EQ(TempHome::mode(file()), 0600u);
#endif
    // Nothing else may stay in the folder, such as a temporary file from the save.
    EXPECT_EQ(TempHome::list(dir()), std::vector<std::string>{"desktop.json"});
}

// The reverse of the exact-format test, starting from the fixture bytes instead of from a save.
TEST_F(Settings, FixturesLoadBack) {
    for (auto [name, want] : {std::pair{"desktop_five_keys.json", fiveKeys()}, {"desktop_full.json", full()}}) {
        TempHome::writeFile(file(), readFixture(name));
        EXPECT_EQ(loadDesktopConfig(), want) << name;
    }
}

// A value of the wrong type costs that member alone, but text that is not one whole JSON object
// costs everything: {"host":"h"} followed by x gives the default host. Port 0 becomes 3000, while
// -1 and 70000 are kept as they are. Hold seconds are bounded instead: 600 becomes 25 and -4
// becomes 0.
TEST_F(Settings, LoadTable) {
    struct Case {
        const char* name;
        std::string text;
        DesktopConfig want;
    } cases[] = {
        {"empty object", "{}", kDefaults},
        {"some keys", R"({"port":4000,"email":"e@x"})", changed([](auto& c) { c.Port = 4000; c.Email = "e@x"; })},
        {"port 0 is 3000", R"({"port":0})", kDefaults},
        {"negative port kept", R"({"port":-1})", changed([](auto& c) { c.Port = -1; })},
        {"port above 65535 kept", R"({"port":70000})", changed([](auto& c) { c.Port = 70000; })},
        {"empty host", R"({"host":""})", kDefaults},
        {"empty serverUrl", R"({"serverUrl":""})", kDefaults},
        {"empty endpoints stay", R"({"endpoints":""})", kDefaults},
        {"keys in any case", R"({"HOST":"h","Port":1,"ENDPOINTS":"e","serverURL":"s","autostart":true,"EMAIL":"m"})",
         DesktopConfig{.Host = "h", .Port = 1, .Endpoints = "e", .ServerURL = "s", .AutoStart = true, .Email = "m"}},
        {"unknown keys ignored", R"({"theme":"dark","host":"h","nested":{"a":[1]}})",
         changed([](auto& c) { c.Host = "h"; })},
        {"nulls keep defaults", R"({"host":null,"port":null,"localRules":null,"autoStart":null})", kDefaults},
        {"empty rule list", R"({"localRules":[]})", kDefaults},
        {"hold", R"({"holdSeconds":3})", changed([](auto& c) { c.HoldSeconds = 3; })},
        {"hold off", R"({"holdSeconds":0})", changed([](auto& c) { c.HoldSeconds = 0; })},
        {"hold below the exchange limit", R"({"holdSeconds":600})", changed([](auto& c) { c.HoldSeconds = 25; })},
        {"negative hold is none", R"({"holdSeconds":-4})", changed([](auto& c) { c.HoldSeconds = 0; })},
        {"hold as text keeps the default", R"({"holdSeconds":"5"})", kDefaults},
        {"notifications on", R"({"notifications":true,"port":4000})",
         changed([](auto& c) { c.Notifications = true; c.Port = 4000; })},
        {"notifications as text stay off, rest taken", R"({"notifications":"yes","port":4000})",
         changed([](auto& c) { c.Port = 4000; })},
        // Damaged input
        {"not JSON", "host=localhost", kDefaults},
        {"empty file", "", kDefaults},
        {"truncated", R"({"host":"h","port":40)", kDefaults},
        {"trailing garbage", R"({"host":"h"} x)", kDefaults},
        {"top-level array", R"([{"host":"h"}])", kDefaults},
        {"top-level null", "null", kDefaults},
        {"port as text keeps 3000, rest taken", R"({"port":"8080","host":"h","autoStart":true})",
         changed([](auto& c) { c.Host = "h"; c.AutoStart = true; })},
        {"fractional port", R"({"port":80.5,"email":"e"})", changed([](auto& c) { c.Email = "e"; })},
        {"port beyond 64 bits", R"({"port":18446744073709551616,"email":"e"})", changed([](auto& c) { c.Email = "e"; })},
        {"port beyond int64", R"({"port":9223372036854775808,"email":"e"})", changed([](auto& c) { c.Email = "e"; })},
        {"port with a huge exponent", R"({"port":1e400,"email":"e"})", changed([](auto& c) { c.Email = "e"; })},
        {"every field wrong", R"({"host":1,"port":true,"endpoints":[],"serverUrl":{},"autoStart":"yes","email":2,"localRules":"r"})",
         kDefaults},
        {"damaged rule member", R"({"localRules":[{"id":7,"name":"n","forwardTo":"h:1","enabled":true}],"email":"e"})",
         changed([](auto& c) {
             c.Email = "e";
             // The number 7 is no text, so the ID stays empty; the rule itself and its other
             // members are kept.
             c.LocalRules = {LocalRule{.Name = "n", .ForwardTo = "h:1", .Enabled = true}};
         })},
    };
    for (const auto& c : cases) {
        TempHome::writeFile(file(), c.text);
        EXPECT_EQ(loadDesktopConfig(), c.want) << c.name;
        EXPECT_EQ(TempHome::readFile(file()), c.text) << c.name;  // never rewritten by a load
    }
}

// A byte that is not UTF-8 survives loading but not saving, so the host does not come back the
// same. The fields are therefore compared one by one and not as whole records.
TEST_F(Settings, InvalidUtf8AndHugeValuesNeverBreakTheFile) {
    TempHome::writeFile(file(), "{\"host\":\"h\xff\",\"email\":\"" + std::string(4 << 20, 'm') + "\"}");
    auto c = loadDesktopConfig();
    EXPECT_EQ(c.Host, "h\xff");
    // 4 << 20 is 4194304 characters, all of which must be read and written again.
    EXPECT_EQ(c.Email.size(), 4u << 20);
    ASSERT_TRUE(saveDesktopConfig(c));
    auto back = loadDesktopConfig();
    EXPECT_EQ(back.Host, "h\xef\xbf\xbd");  // written as U+FFFD, valid JSON
    EXPECT_EQ(back.Email, c.Email);
}

// The five keys are written even at their default values. Only the server address is taken from
// its constant, so a changed default host or port fails here.
TEST_F(Settings, SavedFileHasFiveKeysAndNoFinalLineBreak) {
    ASSERT_TRUE(saveDesktopConfig(kDefaults));
    std::string text = TempHome::readFile(file());
    EXPECT_EQ(text, std::string("{\n  \"host\": \"localhost\",\n  \"port\": 3000,\n  \"endpoints\": \"\",\n") +
                        "  \"serverUrl\": " + json::quote(daemon::defaultServerURL) + ",\n  \"autoStart\": false\n}");
}

TEST_F(Settings, NotificationsAreWrittenLastAndOnlyWhenOn) {
    DesktopConfig c = full();
    c.Notifications = true;
    ASSERT_TRUE(saveDesktopConfig(c));
    const std::string text = TempHome::readFile(file());
    // The "]" before it closes the rule list, which shows that the key follows the rules.
    EXPECT_TRUE(text.ends_with("  ],\n  \"notifications\": true\n}")) << text;
    EXPECT_EQ(loadDesktopConfig(), c);
    c.Notifications = false;
    ASSERT_TRUE(saveDesktopConfig(c));
    // Off is stored as a missing key, which loads as false again.
    EXPECT_EQ(TempHome::readFile(file()).find("notifications"), std::string::npos);
}

// Any of the records may win, but it must be whole. Each has its own port, letter and length, so a
// mix of two saves would equal none of them.
TEST_F(Settings, ConcurrentSavesLeaveOneWholeRecord) {
    std::vector<DesktopConfig> records;
    for (int i = 0; i < 8; ++i) {
        DesktopConfig c = full();
        c.Port = 4000 + i;
        // From 20000 to 160000 characters: a short record written over a long one in place would
        // leave a visible tail.
        c.Email = std::string(20000 * (i + 1), char('a' + i));
        records.push_back(c);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Four threads in ten rounds make 40 saves. In the same round the threads write
            // different records: in round 7 these are 7, 0, 1 and 2.
            for (int round = 0; round < 10; ++round) EXPECT_TRUE(saveDesktopConfig(records[(t + round) % 8]));
        });
    for (auto& th : threads) th.join();
    auto got = loadDesktopConfig();
    EXPECT_NE(std::find(records.begin(), records.end(), got), records.end());
    // The loaded record alone would not show stray bytes or a different layout, so the text is
    // compared as well.
    EXPECT_EQ(TempHome::readFile(file()), encodeDesktopConfig(got));
    EXPECT_EQ(TempHome::list(dir()), std::vector<std::string>{"desktop.json"});
}

TEST_F(Settings, FailedSaveKeepsTheOldFile) {
    ASSERT_TRUE(saveDesktopConfig(fiveKeys()));
    // The folder holds a folder named like the file: the rename fails.
    home.setLocalAppData(home.path() + "/Local");
    // Writing "keep" below it makes desktop.json a folder, which a file cannot replace.
    TempHome::writeFile(home.path() + "/Local/qf/desktop.json/keep", "x");
    auto s = saveDesktopConfig(full());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().contains("desktop.json")) << s.error().text();
    // The failed save must also clear away whatever it had written beside the target.
    EXPECT_EQ(TempHome::list(home.path() + "/Local/qf"), std::vector<std::string>{"desktop.json"});
    // A plain file where the folder belongs: nothing is written at all.
    TempHome::writeFile(home.path() + "/File", "");
    home.setLocalAppData(home.path() + "/File");
    EXPECT_FALSE(saveDesktopConfig(full()));
    EXPECT_EQ(TempHome::readFile(home.path() + "/File"), "");
    // With the variable gone the path leads back to the first file, which both failed saves must
    // have left untouched.
    quillfen::testing::restoreEnv("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(TempHome::readFile(file()), readFixture("desktop_five_keys.json"));
}

// Unlike a load, one wrong type refuses the whole record, even deep inside a rule, so the page
// gets an error instead of silently changed settings. Key case is still ignored.
TEST(SettingsJson, PageRecordIsStrict) {
    auto ok = desktopConfigFromJson(*json::parse(R"({"PORT":0,"email":"","localRules":[{"id":"x"}]})"), DesktopConfig{});
    ASSERT_TRUE(ok) << ok.error().text();
    // The same value in the file would load as 3000.
    EXPECT_EQ(ok->Port, 0);  // no defaults applied here
    ASSERT_EQ(ok->LocalRules.size(), 1u);
    EXPECT_EQ(ok->LocalRules[0].ID, "x");
    for (const char* bad : {R"({"port":"1"})", R"({"localRules":[{"enabled":"yes"}]})", R"({"localRules":{}})",
                            R"([])", R"({"host":1})"})
        EXPECT_FALSE(desktopConfigFromJson(*json::parse(bad), DesktopConfig{})) << bad;
    // The same five keys in the same order as on disk, but without line breaks or indents.
    EXPECT_EQ(json::write(toJson(fiveKeys())),
              R"({"host":"127.0.0.1","port":8080,"endpoints":"ep_1,ep_2","serverUrl":"http://127.0.0.1:9000","autoStart":true})");
    // In the file a wrong type here just leaves notifications off.
    EXPECT_FALSE(desktopConfigFromJson(*json::parse(R"({"notifications":1})"), DesktopConfig{}));
    auto on = desktopConfigFromJson(*json::parse(R"({"Notifications":true})"), DesktopConfig{});
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->Notifications);
}

}  // namespace
