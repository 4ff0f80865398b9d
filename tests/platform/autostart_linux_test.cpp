// Launch at login on Linux: the XDG autostart entry, its place, its Exec
// line's quoting, and switching it on and off.
#include "platform/linux/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace quillfen::platform::xdg;
using quillfen::testing::TempHome;

namespace {

// Starts each test with XDG_CONFIG_HOME unset, so the entry falls back to .config under the
// temporary home. The variable belongs to the whole process, so a value set in a test body has to
// be undone afterwards.
class XdgAutostart : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string before the unset, because the pointer from getenv need not stay
        // valid once the environment changes.
        if (const char* v = std::getenv("XDG_CONFIG_HOME")) oldXdg_ = v;
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        if (oldXdg_) {
            ::setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    TempHome home;
    // Empty means the variable was not set at all, which TearDown restores by unsetting it rather
    // than by setting an empty string.
    std::optional<std::string> oldXdg_;
};

TEST_F(XdgAutostart, ThePlaceFollowsXdgConfigHome) {
    EXPECT_EQ(autostartEntryPath(), home.path() + "/.config/autostart/quillfen-desktop.desktop");
    ::setenv("XDG_CONFIG_HOME", (home.path() + "/cfg").c_str(), 1);
    EXPECT_EQ(autostartEntryPath(), home.path() + "/cfg/autostart/quillfen-desktop.desktop");
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // ignored: not absolute
    EXPECT_EQ(autostartEntryPath(), home.path() + "/.config/autostart/quillfen-desktop.desktop");
    ::setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(autostartEntryPath(), home.path() + "/.config/autostart/quillfen-desktop.desktop");
}

TEST_F(XdgAutostart, ExecArgumentsAreQuotedAndEscaped) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Two layers of escaping add up here. Quoting for Exec puts a backslash before a quote,
    // backtick, dollar sign or backslash, then the desktop file's string rules double each
    // backslash. So one backslash in the path becomes two, then four. A newline is touched only by
    // the second layer and becomes \n, while a percent sign is doubled because a single one starts
    // a field code.
    for (Case c : {
             Case{"/usr/bin/quillfen-desktop", R"("/usr/bin/quillfen-desktop")"},
             Case{"/opt/Quillfen Desktop/app", R"("/opt/Quillfen Desktop/app")"},
             Case{"/a/\"q\"/b", R"("/a/\\"q\\"/b")"},
             Case{"/a/$HOME/`x`", R"("/a/\\$HOME/\\`x\\`")"},
             Case{"/a\\b", R"("/a\\\\b")"},
             Case{"/100%/x", R"("/100%%/x")"},
             Case{"/a\nb", R"("/a\nb")"},
             Case{"/tmp/ünï", "\"/tmp/ünï\""},
         }) {
        auto got = execArgument(c.path);
        ASSERT_TRUE(got) << c.path;
        EXPECT_EQ(*got, c.exec) << c.path;
    }
    // The byte 0xFF never occurs in UTF-8, so the path is refused.
    EXPECT_FALSE(execArgument("/bad/\xff"));
    // The explicit length of 6 keeps the NUL and the x after it in the view; a plain literal would
    // end at "/nul".
    EXPECT_FALSE(execArgument(std::string_view("/nul\0x", 6)));
}

TEST_F(XdgAutostart, OnWritesTheEntryAndOffRemovesIt) {
    ASSERT_TRUE(setAutoStartEntry(true, "/opt/Quillfen Desktop/quillfen-desktop"));
    const std::string path = autostartEntryPath();
    EXPECT_EQ(TempHome::readFile(path),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quillfen Desktop\n"
              "Comment=Forward webhooks from Quillfen straight to your localhost.\n"
              "Exec=\"/opt/Quillfen Desktop/quillfen-desktop\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Turning it on again after a move writes the new place.
    ASSERT_TRUE(setAutoStartEntry(true, "/usr/bin/quillfen-desktop"));
    EXPECT_NE(TempHome::readFile(path).find("Exec=\"/usr/bin/quillfen-desktop\"\n"), std::string::npos);
    // Only the entry is in the folder: no temporary file was left behind.
    EXPECT_EQ(TempHome::list(home.path() + "/.config/autostart"), (std::vector<std::string>{"quillfen-desktop.desktop"}));

    // Switching off needs no program path, since the entry is found by its place alone.
    ASSERT_TRUE(setAutoStartEntry(false, {}));
    EXPECT_FALSE(TempHome::exists(path));
    EXPECT_TRUE(setAutoStartEntry(false, {}));  // already gone: still a success
}

TEST_F(XdgAutostart, ABadPathWritesNothing) {
    EXPECT_FALSE(setAutoStartEntry(true, "/bad/\xff"));
    EXPECT_FALSE(TempHome::exists(autostartEntryPath()));
}

TEST_F(XdgAutostart, FailuresComeBackWithTheSystemsText) {
    TempHome::writeFile(home.path() + "/file", "x");
    ::setenv("XDG_CONFIG_HOME", (home.path() + "/file").c_str(), 1);  // a file where a folder must be
    // The entry would go in file/autostart, and no folder can be made beneath a regular file.
    auto r = setAutoStartEntry(true, "/usr/bin/x");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
    auto off = setAutoStartEntry(false, {});
    ASSERT_FALSE(off);  // "Not a directory" is not "missing"
    EXPECT_NE(off.error().text().find("Not a directory"), std::string::npos) << off.error().text();
}

TEST_F(XdgAutostart, TheSessionSwitchUsesThisProgram) {
    auto exe = executablePath();
    ASSERT_TRUE(exe);
    // Tied to the name of the test's executable, so renaming the build target means changing this
    // line too.
    EXPECT_TRUE(exe->ends_with("platform_autostart_linux_test")) << *exe;
    ASSERT_TRUE(setSessionAutoStart(true));
    // The path is searched for unescaped, so this relies on a build path without characters that
    // execArgument rewrites.
    EXPECT_NE(TempHome::readFile(autostartEntryPath()).find("Exec=\"" + *exe + "\"\n"), std::string::npos);
    ASSERT_TRUE(setSessionAutoStart(false));
    EXPECT_FALSE(TempHome::exists(autostartEntryPath()));
}

}  // namespace
