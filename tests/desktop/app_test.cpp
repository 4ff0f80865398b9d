// The application object with a scripted tunnel: the tunnel's states as the
// desktop sees them, the start-up and shut-down hooks, status and history
// reads, and the settings operations with launch at login.
#include "desktop/app.hpp"

#include <gtest/gtest.h>

#include "daemon/util/files.hpp"
#include "desktop/emitter.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/wait.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using quillfen::daemon::Event;
using quillfen::testing::DesktopFixture;
using quillfen::testing::TempHome;

namespace {

// Drives the App with a scripted tunnel, shell, tray, launch-at-login switch and clock, and checks
// the state it reports and the events it sends to the page. A typical test starts the App, signs
// in, calls StartTunnel() and waits until the scripted tunnel is active before it emits events or
// ends the run. The end of a run reaches the App from the tunnel's own task, so tests wait for
// tunnel:stopped or for the tunnel to be idle before they read the final status. The settings
// tests compare the configuration in memory, the saved copy and the recorded launch-at-login
// calls.
Event connectedEvent(std::string daemonID = "dmn_1", std::string name = "laptop") {
    return daemon::event::Connected{.Name = std::move(name), .DaemonID = std::move(daemonID), .Secure = "0a1b2c3d"};
}

Event deliveredEvent(std::string eventID) {
    daemon::event::Delivered ev;
    ev.Request.Method = "POST";
    ev.Request.Path = "/hook";
    ev.Request.EventID = std::move(eventID);
    ev.StatusCode = 200;
    ev.DurationMs = 12;
    return ev;
}

// Uses EXPECT because ASSERT needs a function that returns void. On a parse failure the caller
// gets an empty object, so its own comparisons fail as well instead of the test crashing.
json::object payloadOf(const quillfen::testing::UiEvent& e) {
    auto o = json::parseObject(e.payload);
    EXPECT_TRUE(o) << e.payload;
    return o ? *o : json::object{};
}

class AppTest : public DesktopFixture {};

// --- starting and stopping ------------------------------------------------------

TEST_F(AppTest, StartTunnelWhileSignedOutFailsAndChangesNothing) {
    startApp();
    auto r = app->StartTunnel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not logged in");
    EXPECT_EQ(tunnel.runs(), 0);
    EXPECT_FALSE(app->Status().Running);
}

TEST_F(AppTest, StartTunnelRunsTheTunnelWithTheSettings) {
    DesktopConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = 8080;
    cfg.Endpoints = "payments";
    cfg.ServerURL = "http://127.0.0.1:9";
    cfg.LocalRules = {daemon::LocalRule{.ID = "r1", .Name = "all", .ForwardTo = "localhost:4000", .Enabled = true}};
    cfg.HoldSeconds = 7;
    startApp(cfg);
    // Signing in after the App has started is enough: StartTunnel() finds the credentials when it
    // is called.
    signIn("http://127.0.0.1:9");

    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    // What the tunnel was actually given. Most values are copied from the settings, the version is
    // the one the App was built with, and HoldSeconds = 7 arrives as a duration of seconds.
    daemon::Config run = tunnel.lastConfig();
    EXPECT_EQ(run.ServerURL, "http://127.0.0.1:9");
    EXPECT_EQ(run.Name, "");
    EXPECT_EQ(run.Host, "127.0.0.1");
    EXPECT_EQ(run.Port, 8080);
    EXPECT_EQ(run.Endpoints, "payments");
    EXPECT_EQ(run.Version, "11/merge");
    EXPECT_EQ(run.LocalRules, cfg.LocalRules);
    EXPECT_FALSE(run.ServiceMode);
    EXPECT_EQ(run.LocalHold, std::chrono::seconds(7));
    EXPECT_EQ(tunnel.lastCredentials().AccessToken, "access");

    TunnelStatus st = app->Status();
    // Running means that the task exists; Connected waits for the tunnel's Connected event, which
    // has not been sent yet.
    EXPECT_TRUE(st.Running);
    EXPECT_FALSE(st.Connected);
    EXPECT_TRUE(st.LoggedIn);
}

TEST_F(AppTest, ConnectedThenStoppedReachesThePage) {
    startApp();
    signIn();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());

    tunnel.emit(connectedEvent());
    auto connected = shell.waitFor("tunnel:connected");
    ASSERT_TRUE(connected);
    TunnelStatus st = app->Status();
    EXPECT_TRUE(st.Connected);
    EXPECT_EQ(st.DaemonID, "dmn_1");
    EXPECT_EQ(st.Name, "laptop");
    // The event carries the full status, in the same JSON that Status() gives, so the page needs
    // no second call.
    EXPECT_EQ(connected->payload, json::write(toJson(st)));

    ASSERT_TRUE(app->StopTunnel());
    // StopTunnel() only asks for the end; the event comes when the task has really finished.
    auto stopped = shell.waitFor("tunnel:stopped");
    ASSERT_TRUE(stopped);
    json::object p = payloadOf(*stopped);
    EXPECT_EQ(p["running"], false);
    EXPECT_EQ(p["connected"], false);
    EXPECT_EQ(p["lastError"], "");
    EXPECT_EQ(p["uptimeSec"], 0);
    // The daemon id and name stay after the tunnel stops.
    EXPECT_EQ(p["daemonId"], "dmn_1");
    EXPECT_EQ(p["name"], "laptop");
    // A stop the user asked for must not look like a lost session.
    EXPECT_EQ(shell.count("auth:expired"), 0u);
}

TEST_F(AppTest, StartTunnelTwiceStartsOneTask) {
    startApp();
    signIn();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    tunnel.emit(connectedEvent());
    // Succeeds without starting anything. A restart would have cleared the connected state checked
    // below.
    ASSERT_TRUE(app->StartTunnel());
    EXPECT_EQ(tunnel.runs(), 1);
    // Nothing was reset by the second call.
    EXPECT_TRUE(app->Status().Connected);
}

TEST_F(AppTest, StartTunnelWhileTheOldTaskWindsDownDoesNothing) {
    startApp();
    signIn();
    // Keeps the scripted task alive after it is cancelled, until release(). Without this the run
    // could end before the second StartTunnel() and the state between would not be tested.
    tunnel.holdOnStop();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    ASSERT_TRUE(app->StopTunnel());

    // Cancelled but still running: StartTunnel succeeds and starts nothing.
    ASSERT_TRUE(app->StartTunnel());
    EXPECT_EQ(tunnel.runs(), 1);
    // Still running, because the task has not returned, whatever StopTunnel() asked for.
    EXPECT_TRUE(app->Status().Running);
    EXPECT_EQ(shell.count("tunnel:stopped"), 0u);

    tunnel.release();
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));
    // The old run has to be over before the next start, which would otherwise be taken as one more
    // call during the wind-down.
    ASSERT_TRUE(tunnel.waitIdle(1));
    EXPECT_FALSE(app->Status().Running);

    // Now a new task starts.
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    EXPECT_EQ(tunnel.runs(), 2);
}

TEST_F(AppTest, AnExpiredSessionEndsInAuthExpiredThenStopped) {
    startApp();
    signIn();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    tunnel.emit(connectedEvent());
    // Clears Connected at once and sends the first auth:expired, while the task goes on.
    tunnel.emit(daemon::event::AuthExpired{});
    EXPECT_FALSE(app->Status().Connected);
    EXPECT_TRUE(app->Status().Running);  // only the end of the task clears it

    const std::string text = "session expired: refresh failed with status 401\nRun 'qf login' to re-authenticate.";
    // The run now ends with a text that counts as an authentication failure, so a second
    // auth:expired is sent before tunnel:stopped.
    tunnel.finish(fail(text));
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));

    // The connected event is left out so that the order of the remaining three can be compared
    // exactly. The first auth:expired has an empty error because none had been recorded yet; the
    // second carries the text the run ended with.
    std::vector<std::string> tail;
    for (const auto& e : shell.events()) {
        if (e.name != "tunnel:connected") tail.push_back(e.name + " " + e.payload);
    }
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail[0], "auth:expired {\"error\":\"\"}");
    EXPECT_EQ(tail[1], "auth:expired {\"error\":" + json::quote(text) + "}");
    // LastError is already set and Running already cleared when this event is sent, so its payload
    // equals the status read afterwards.
    EXPECT_EQ(tail[2], "tunnel:stopped " + json::write(toJson(app->Status())));

    TunnelStatus st = app->Status();
    EXPECT_FALSE(st.Running);
    EXPECT_FALSE(st.Connected);
    EXPECT_EQ(st.LastError, text);
}

TEST_F(AppTest, AnErrorThatIsNotAboutAuthenticationOnlyStops) {
    startApp();
    signIn();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    // Nothing in this text speaks of authentication, so it is reported as LastError alone and the
    // page is not told to sign in again.
    tunnel.finish(fail("parse server URL: missing scheme"));
    auto stopped = shell.waitFor("tunnel:stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(payloadOf(*stopped)["lastError"], "parse server URL: missing scheme");
    EXPECT_EQ(shell.count("auth:expired"), 0u);
}

TEST_F(AppTest, StartTunnelResetsTheRunCountersButKeepsHistoryAndIdentity) {
    startApp();
    signIn();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    tunnel.emit(connectedEvent("dmn_9", "desk"));
    tunnel.emit(deliveredEvent("evt_1"));
    tunnel.finish(fail("authentication failed: no refresh token available"));
    ASSERT_TRUE(tunnel.waitIdle(1));
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));
    // The count outlives the end of the run; it is the next StartTunnel() that sets it back to 0.
    EXPECT_EQ(app->Status().Delivered, 1);

    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    TunnelStatus st = app->Status();
    EXPECT_EQ(st.Delivered, 0);
    EXPECT_EQ(st.LastError, "");
    EXPECT_EQ(st.DaemonID, "dmn_9");
    EXPECT_EQ(st.Name, "desk");
    EXPECT_EQ(app->RecentDeliveries(0).size(), 1u);

    // Entry numbers start again with the new task.
    tunnel.emit(deliveredEvent("evt_1"));
    auto list = app->RecentDeliveries(0);
    ASSERT_EQ(list.size(), 2u);
    // The same event delivered in two runs gives the same id twice, since both were number 1 of
    // their run. Ids are therefore not unique in the list.
    EXPECT_EQ(list[0].ID, "evt_1-1");
    EXPECT_EQ(list[1].ID, "evt_1-1");
}

TEST_F(AppTest, UptimeCountsFromTheStartNotFromTheConnection) {
    startApp();
    signIn();
    EXPECT_EQ(app->Status().UptimeSec, 0);
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    // The clock is moved by hand: 5 seconds before the connection and 2 after it. Counting from
    // the start gives 7, counting from the connection would give 2.
    advance(5);
    tunnel.emit(connectedEvent());
    advance(2);
    EXPECT_EQ(app->Status().UptimeSec, 7);
    app->StopTunnel();
    ASSERT_TRUE(tunnel.waitIdle(1));
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));
    EXPECT_EQ(app->Status().UptimeSec, 0);
}

// --- status and history reads -------------------------------------------------------

TEST_F(AppTest, StatusNamesTheHostBeforeAnyConnection) {
    makeApp();
    EXPECT_EQ(app->Status().Name, "build-host");
    // The host name is asked for again at each call, so clearing it shows the fallback on the same
    // App.
    hostName.clear();
    EXPECT_EQ(app->Status().Name, "this machine");
}

TEST_F(AppTest, StatusReportsTheSettingsAndSignIn) {
    DesktopConfig cfg;
    cfg.Host = "devbox";
    cfg.Port = 5173;
    cfg.ServerURL = "http://127.0.0.1:7";
    cfg.Email = "ada@example.test";
    makeApp(cfg);
    TunnelStatus st = app->Status();
    EXPECT_FALSE(st.LoggedIn);
    EXPECT_EQ(st.Host, "devbox");
    EXPECT_EQ(st.Port, 5173);
    EXPECT_EQ(st.ServerURL, "http://127.0.0.1:7");
    EXPECT_EQ(st.Email, "ada@example.test");
    // The sign-in state is not fixed when the App is built; the next Status() sees the new
    // credentials.
    signIn();
    EXPECT_TRUE(app->Status().LoggedIn);
    EXPECT_TRUE(app->IsLoggedIn());
}

TEST_F(AppTest, RecentDeliveriesTakesTheNewestOrAll) {
    makeApp();
    uiEmitter em(*app);
    // Event and entry numbers run together here, so the ids go from e1-1 to e6-6.
    for (int i = 1; i <= 6; ++i) em.Emit(deliveredEvent("e" + std::to_string(i)));
    struct Case {
        int64_t n;
        size_t size;
    };
    // Zero and negative numbers mean all, and a number above the six entries is cut to six. The
    // newest leads in each case.
    for (Case c : {Case{0, 6}, Case{-5, 6}, Case{5000, 6}, Case{6, 6}, Case{3, 3}, Case{1, 1}}) {
        auto list = app->RecentDeliveries(c.n);
        ASSERT_EQ(list.size(), c.size) << c.n;
        EXPECT_EQ(list.front().ID, "e6-6") << c.n;
    }
    // Three of six are e6, e5 and e4, so the last is e4-4: the limit drops the oldest.
    EXPECT_EQ(app->RecentDeliveries(3).back().ID, "e4-4");
}

// --- hooks ---------------------------------------------------------------------

TEST_F(AppTest, StartupWithAutoStartAndCredentialsStartsTheTunnel) {
    // Has to come before startApp(), because startup looks for credentials once to decide on the
    // automatic start.
    signIn();
    DesktopConfig cfg;
    cfg.AutoStart = true;
    startApp(cfg);
    EXPECT_TRUE(app->Status().Running);  // before the page asked for anything
    ASSERT_TRUE(tunnel.waitActive());
    EXPECT_EQ(tunnel.runs(), 1);
}

TEST_F(AppTest, StartupWithAutoStartButNoCredentialsStaysStopped) {
    DesktopConfig cfg;
    cfg.AutoStart = true;
    startApp(cfg);
    EXPECT_FALSE(app->Status().Running);
    EXPECT_EQ(tunnel.runs(), 0);
    // The missing sign-in is passed over silently: no error event reaches the page.
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(AppTest, StartupWithoutAutoStartLeavesTheTunnelAlone) {
    signIn();
    startApp();
    EXPECT_FALSE(app->Status().Running);
    EXPECT_EQ(tunnel.runs(), 0);
}

TEST_F(AppTest, ShutdownCancelsTheTunnelWithoutWaiting) {
    startApp();
    signIn();
    // The task ignores the cancel until it is released, so a shutdown that waited for it would not
    // return.
    tunnel.holdOnStop();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    app->shutdown(shell);  // returns although the task still runs
    // Requested but still active: the cancel was sent and nobody waited for the result.
    EXPECT_TRUE(tunnel.cancelRequested());
    EXPECT_TRUE(tunnel.active());
}

TEST_F(AppTest, UiEventsBeforeStartupAreDropped) {
    makeApp();
    uiEmitter em(*app);
    // The App gets its shell in startup(), which makeApp() does not call, so there is nowhere to
    // send the events yet.
    em.Emit(connectedEvent());
    em.Emit(deliveredEvent("e1"));
    EXPECT_TRUE(shell.events().empty());
    // The state changed all the same.
    EXPECT_TRUE(app->Status().Connected);
    EXPECT_EQ(app->RecentDeliveries(0).size(), 1u);
}

TEST_F(AppTest, TheTrayRefreshTaskKeepsTheTrayCurrent) {
    auto d = deps();
    // A short period, so the test need not wait for the normal one. The App is built by hand
    // because the period is passed in with its dependencies.
    d.trayRefreshPeriod = std::chrono::milliseconds(20);
    app = std::make_unique<App>("11/merge", DesktopConfig{}, d);
    app->startup(shell);
    ASSERT_TRUE(tray.waitReady());
    // Done after the tray is ready, so the tooltip has to change later. No Connected event is
    // sent, which keeps the text at connecting.
    signIn();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    // No one but the refresh task updates the tray here.
    quillfen::testing::waitUntil([&] { return tray.snapshot().tooltip == "Quillfen — connecting…"; },
                                 std::chrono::seconds(5));
    // Checked again after the wait, so running out of time fails with the actual tooltip in the
    // message.
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — connecting…");
}

// --- settings and launch at login ----------------------------------------------

class SettingsOps : public DesktopFixture {
protected:
    // Makes saving the settings fail: the configuration folder's place is
    // taken by a file.
    void breakSaving() {
        // A path below a regular file cannot be created, so the settings folder can be neither
        // made nor written to. Call it after makeApp(), so that only the later save is affected.
        TempHome::writeFile(home.path() + "/blocker", "x");
        home.setLocalAppData(home.path() + "/blocker");
    }
};

TEST_F(SettingsOps, SetConfigFillsInTheDefaultsAndSaves) {
    DesktopConfig start;
    start.Email = "ada@example.test";
    makeApp(start);
    // Empty strings and port 0 stand for not set and are replaced by the defaults. The email is
    // not sent here and is kept from the current settings, so saving the form cannot erase it.
    DesktopConfig sent;
    sent.Host = "";
    sent.Port = 0;
    sent.ServerURL = "";
    sent.Endpoints = "orders";
    ASSERT_TRUE(app->SetConfig(sent));

    DesktopConfig got = app->GetConfig();
    EXPECT_EQ(got.Host, "localhost");
    EXPECT_EQ(got.Port, 3000);
    EXPECT_EQ(got.ServerURL, daemon::defaultServerURL);
    EXPECT_EQ(got.Email, "ada@example.test");
    EXPECT_EQ(got.Endpoints, "orders");
    // The defaults are filled in before saving, so the file and memory agree.
    EXPECT_EQ(loadDesktopConfig(), got);
    // AutoStart was off before and after, so the system setting is not touched.
    EXPECT_TRUE(autostart.calls().empty());
}

TEST_F(SettingsOps, SetConfigWithoutRulesRemovesThem) {
    DesktopConfig start;
    start.LocalRules = {daemon::LocalRule{.ID = "r1"}};
    makeApp(start);
    // An empty list is taken as it is, unlike an empty email: it means no rules, not unchanged
    // rules.
    ASSERT_TRUE(app->SetConfig(DesktopConfig{}));
    EXPECT_TRUE(app->GetConfig().LocalRules.empty());
}

TEST_F(SettingsOps, SetConfigTouchesLaunchAtLoginOnlyWhenItChanges) {
    makeApp();
    DesktopConfig on;
    on.AutoStart = true;
    ASSERT_TRUE(app->SetConfig(on));
    // The second call brings no change and makes no call to the system, so three saves leave just
    // two entries, true and false.
    ASSERT_TRUE(app->SetConfig(on));
    DesktopConfig off;
    ASSERT_TRUE(app->SetConfig(off));
    EXPECT_EQ(autostart.calls(), (std::vector<bool>{true, false}));
}

TEST_F(SettingsOps, SetConfigReportsAFailedLaunchAtLoginAfterSaving) {
    makeApp();
    autostart.failWith("Access is denied.");
    DesktopConfig on;
    on.AutoStart = true;
    auto r = app->SetConfig(on);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "saved settings, but failed to update launch-at-login: Access is denied.");
    // The original error stays available inside the longer message.
    ASSERT_NE(r.error().inner(), nullptr);
    EXPECT_EQ(r.error().inner()->text(), "Access is denied.");
    // Saving comes first, so the file keeps the new choice although the system refused it.
    EXPECT_TRUE(loadDesktopConfig().AutoStart);
}

TEST_F(SettingsOps, SetConfigThatCannotSaveKeepsTheChangeInMemoryOnly) {
    makeApp();
    breakSaving();
    DesktopConfig on;
    on.AutoStart = true;
    on.Port = 9999;
    auto r = app->SetConfig(on);
    ASSERT_FALSE(r);
    // Memory is changed before the save is tried and is not rolled back. The launch-at-login step
    // is not reached.
    EXPECT_EQ(app->GetConfig().Port, 9999);
    EXPECT_TRUE(app->GetConfig().AutoStart);
    EXPECT_TRUE(autostart.calls().empty());
}

TEST_F(SettingsOps, SetAutoStartSavesThenSwitchesEveryTime) {
    makeApp();
    ASSERT_TRUE(app->SetAutoStart(true));
    // Unlike SetConfig(), this applies the setting again even when it is unchanged, so both calls
    // are recorded.
    ASSERT_TRUE(app->SetAutoStart(true));
    EXPECT_EQ(autostart.calls(), (std::vector<bool>{true, true}));
    EXPECT_TRUE(loadDesktopConfig().AutoStart);

    autostart.failWith("The system cannot find the path specified.");
    auto r = app->SetAutoStart(false);
    ASSERT_FALSE(r);
    // The system's text is passed on as it is, without the prefix SetConfig() adds.
    EXPECT_EQ(r.error().text(), "The system cannot find the path specified.");
    // Saved before the switch was tried, so the file says off even though switching failed.
    EXPECT_FALSE(loadDesktopConfig().AutoStart);
}

TEST_F(SettingsOps, SetAutoStartThatCannotSaveLeavesLaunchAtLoginAlone) {
    makeApp();
    breakSaving();
    auto r = app->SetAutoStart(true);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
    // A failed save ends the call before the system is touched, while the value in memory is
    // already the new one.
    EXPECT_TRUE(autostart.calls().empty());
    EXPECT_TRUE(app->GetConfig().AutoStart);
}

}  // namespace
