// Signing secrets in a real Secret Service: the test runs itself again under
// dbus-run-session with a gnome-keyring-daemon of its own (a home and runtime
// folder of its own, the login keyring unlocked with a password), so it never
// touches the user's keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/secret_store.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInside = "QUILLFEN_SECRET_SERVICE_INSIDE";

bool have(const char* program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(SecretService, SecretsAreStoredReadReplacedAndRemoved) {
    if (std::getenv(kInside) == nullptr) {
        if (!have("dbus-run-session") || !have("gnome-keyring-daemon")) GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon";
        quillfen::testing::TempHome home;
        const std::string runtime = home.path() + "/run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // The keyring daemon answers on the session bus once its login keyring
        // is unlocked; then the test itself runs inside the same session.
        const std::string script =
            "printf 'keyring-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90; "
            "exec \"$0\" --gtest_filter=SecretService.*";
        quillfen::testing::ChildProcess child(
            "/usr/bin/dbus-run-session", {"--", "/bin/sh", "-c", script, self},
            {.env = {{kInside, "1"}, {"HOME", home.path()}, {"XDG_RUNTIME_DIR", runtime},
                     {"XDG_DATA_HOME", home.path() + "/.local/share"}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}});
        auto code = child.waitExit(60s);
        ASSERT_TRUE(code) << "still running";
        std::string out;
        while (auto line = child.readLine(100ms)) out += *line + "\n";
        EXPECT_EQ(*code, 0) << out << child.errorText();
        return;
    }

    auto store = platform::systemSecretStore();
    auto none = store->read("signing/ep_test");
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);

    ASSERT_TRUE(store->write("signing/ep_test", "whsec_first"));
    ASSERT_TRUE(store->write("signing/ep_other", "other"));
    ASSERT_TRUE(store->write("signing/ep_test", "whsec_second"));  // replaced, not added
    auto got = store->read("signing/ep_test");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, "whsec_second");

    ASSERT_TRUE(store->erase("signing/ep_test"));
    ASSERT_TRUE(store->erase("signing/ep_test"));  // removing nothing is fine
    auto gone = store->read("signing/ep_test");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    auto kept = store->read("signing/ep_other");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, "other");
}
