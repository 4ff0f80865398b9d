#pragma once
// A desktop App wired to test doubles: a temporary home, a recording shell
// and tray, a scripted tunnel, a recording launch-at-login switch and clocks
// the test moves by hand. Header-only: only programs that link the desktop
// core include it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/credentials.hpp"
#include "desktop/app.hpp"
#include "tests/support/recording_tray.hpp"
#include "tests/support/recording_shell.hpp"
#include "tests/support/scripted_tunnel.hpp"
#include "tests/support/temp_home.hpp"

namespace quillfen::testing {

// Launch at login as the App sees it: records every call and answers with a
// result the test sets.
class RecordingAutoStart {
public:
    platform::AutoStartFn fn() {
        return [this](bool on) -> Status {
            std::lock_guard lock(mu_);
            calls_.push_back(on);
            return result_;
        };
    }
    void failWith(std::string text) {
        std::lock_guard lock(mu_);
        result_ = fail(std::move(text));
    }
    std::vector<bool> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;
    std::vector<bool> calls_;
    Status result_;
};

class DesktopFixture : public ::testing::Test {
protected:
    // Seconds on the monotonic clock the App reads; the wall clock is fixed
    // at 2025-03-14T08:26:53Z plus the same seconds.
    std::shared_ptr<std::atomic<int64_t>> clockSec = std::make_shared<std::atomic<int64_t>>(1000);
    std::string hostName = "build-host";

    TempHome home;
    RecordingShell shell;
    RecordingTray tray;
    ScriptedTunnel tunnel;
    RecordingAutoStart autostart;
    std::unique_ptr<desktop::App> app;

    void TearDown() override {
        tunnel.release();
        app.reset();
    }

    desktop::AppDeps deps() {
        desktop::AppDeps d;
        d.runTunnel = tunnel.runner();
        d.setSessionAutoStart = autostart.fn();
        d.tray = &tray;
        d.hostname = [this] { return hostName; };
        auto sec = clockSec;
        d.steadyNow = [sec] { return std::chrono::steady_clock::time_point(std::chrono::seconds(sec->load())); };
        d.wallNow = [sec] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1741940813 + sec->load()));
        };
        // Long enough that the refresh task never ticks during a test;
        // tests call updateTray themselves.
        d.trayRefreshPeriod = std::chrono::hours(1);
        return d;
    }

    void makeApp(desktop::DesktopConfig cfg = {}) { app = std::make_unique<desktop::App>("11/merge", cfg, deps()); }

    // Creates the App and runs the start-up hook as the shell would.
    void startApp(desktop::DesktopConfig cfg = {}) {
        makeApp(std::move(cfg));
        app->startup(shell);
        ASSERT_TRUE(tray.waitReady());
    }

    static void signIn(std::string serverURL = "http://127.0.0.1:1") {
        daemon::Credentials c;
        c.AccessToken = "access";
        c.RefreshToken = "refresh";
        c.ExpiresAt = "2200-01-01T00:00:00Z";
        c.ServerURL = std::move(serverURL);
        ASSERT_TRUE(daemon::SaveCredentials(c));
    }

    void advance(int64_t seconds) { clockSec->fetch_add(seconds); }
};

}  // namespace quillfen::testing
