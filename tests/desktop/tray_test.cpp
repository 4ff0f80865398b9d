// The tray menu: how it is built, what it shows in each tunnel state, and
// what its items do.
#include <gtest/gtest.h>

#include "desktop/app.hpp"
#include "desktop/emitter.hpp"
#include "desktop/tray_icons.hpp"
#include "tests/support/desktop_fixture.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using quillfen::testing::DesktopFixture;

namespace {

// Shows at most two units and drops the rest: 3661 seconds is "1h 1m", without the last second.
// Hours don't roll over into days, so 90061 = 25 * 3600 + 61 gives "25h 1m". A negative time, as
// after a clock set back, counts as zero.
TEST(FmtUptime, Table) {
    struct Case {
        int64_t s;
        const char* text;
    };
    for (Case c : {Case{-7, "0s"}, Case{0, "0s"}, Case{1, "1s"}, Case{59, "59s"}, Case{60, "1m 0s"},
                   Case{61, "1m 1s"}, Case{3599, "59m 59s"}, Case{3600, "1h 0m"}, Case{3661, "1h 1m"},
                   Case{86399, "23h 59m"}, Case{90061, "25h 1m"}}) {
        EXPECT_EQ(fmtUptime(c.s), c.text) << c.s;
    }
}

TEST(TrayIcons, ThreeDistinctPngImages) {
    // The eight bytes that open every PNG file.
    const std::string_view sig("\x89PNG\r\n\x1a\n", 8);
    for (auto icon : {connectedIcon(), connectingIcon(), disconnectedIcon()}) {
        ASSERT_GE(icon.size(), 8u);
        EXPECT_EQ(icon.substr(0, 8), sig);
    }
    EXPECT_NE(connectedIcon(), connectingIcon());
    EXPECT_NE(connectedIcon(), disconnectedIcon());
    EXPECT_NE(connectingIcon(), disconnectedIcon());
}

class TrayTest : public DesktopFixture {
protected:
    // Separators count as items: 0 is the status line, 1 a separator and 2 the toggle. A new entry
    // near the top of the menu would shift both helpers.
    std::string statusLine() { return tray.snapshot().items.at(0).title; }
    std::string toggleTitle() { return tray.snapshot().items.at(2).title; }
};

TEST_F(TrayTest, TheMenuIsBuiltInOrderThenShowsTheState) {
    startApp();
    auto snap = tray.snapshot();
    // The whole list is compared, so an added, missing or reordered call fails the test. The menu
    // is first built in its disconnected form and then refreshed once, which sets the same values
    // again.
    const std::vector<std::string> build = {
        "icon",
        "tooltip Quillfen — disconnected",
        "add Disconnected",
        "disable Disconnected",
        "separator",
        "add Start tunnel",
        "add Open Quillfen",
        "separator",
        "add Quit",
        // updateTray, right after the flag is set: image, tooltip, status, toggle.
        "icon",
        "tooltip Quillfen — disconnected",
        "title Disconnected: Disconnected",
        "title Start tunnel: Start tunnel",
    };
    EXPECT_EQ(snap.calls, build);
    EXPECT_EQ(snap.icon, disconnectedIcon());

    ASSERT_EQ(snap.items.size(), 6u);
    EXPECT_TRUE(snap.items[0].disabled);
    EXPECT_EQ(snap.items[0].tooltip, "");
    EXPECT_FALSE(snap.items[0].clickable);
    EXPECT_TRUE(snap.items[1].separator);
    EXPECT_EQ(snap.items[2].tooltip, "Start or stop the tunnel");
    EXPECT_EQ(snap.items[3].tooltip, "Show the window");
    EXPECT_TRUE(snap.items[4].separator);
    EXPECT_EQ(snap.items[5].tooltip, "Quit Quillfen Desktop");
    // The status line is left out here, as it is there to be read and not clicked.
    for (size_t i : {2u, 3u, 5u}) EXPECT_TRUE(snap.items[i].clickable) << i;
}

// Both ways to a refresh are tried, the direct call and the one through the emitter. Events can
// arrive before the menu is built and must not touch it.
TEST_F(TrayTest, UpdateTrayBeforeTheMenuExistsDoesNothing) {
    makeApp();
    app->updateTray();
    uiEmitter em(*app);
    em.Emit(daemon::event::Connected{});
    EXPECT_TRUE(tray.snapshot().calls.empty());
}

TEST_F(TrayTest, EachStateHasItsRow) {
    startApp();
    signIn();
    ASSERT_TRUE(app->StartTunnel());
    // The tunnel runs as a task of its own, so the test waits until it is active before looking at
    // the tray.
    ASSERT_TRUE(tunnel.waitActive());
    app->updateTray();
    auto snap = tray.snapshot();
    EXPECT_EQ(snap.icon, connectingIcon());
    EXPECT_EQ(snap.tooltip, "Quillfen — connecting…");
    EXPECT_EQ(statusLine(), "Connecting…");
    EXPECT_EQ(toggleTitle(), "Stop tunnel");

    tunnel.emit(daemon::event::Connected{});  // Emit refreshes the tray itself
    snap = tray.snapshot();
    EXPECT_EQ(snap.icon, connectedIcon());
    EXPECT_EQ(snap.tooltip, "Quillfen — connected");
    EXPECT_EQ(statusLine(), "Connected · 0s");
    EXPECT_EQ(toggleTitle(), "Stop tunnel");

    // 3725 = 3600 + 2 * 60 + 5, shown as "1h 2m" with the five seconds dropped.
    advance(3725);
    app->updateTray();
    EXPECT_EQ(statusLine(), "Connected · 1h 2m");

    // Every field is set on every call, changed or not.
    int icons = tray.snapshot().iconSets;
    app->updateTray();
    EXPECT_EQ(tray.snapshot().iconSets, icons + 1);

    app->StopTunnel();
    // Stopping is a request, and the task ends later. Refreshing before this event could still
    // show the tunnel running.
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));
    app->updateTray();
    snap = tray.snapshot();
    EXPECT_EQ(snap.icon, disconnectedIcon());
    EXPECT_EQ(snap.tooltip, "Quillfen — disconnected");
    EXPECT_EQ(statusLine(), "Disconnected");
    EXPECT_EQ(toggleTitle(), "Start tunnel");
}

// Where the window runs (e.g. in the browser, without a web view) is added to
// every state's tooltip; the rest of the row stays as it is.
TEST_F(TrayTest, ANoteFollowsEveryTooltip) {
    makeApp();
    // Set before startup, so that the first tooltip the menu gets already has the note.
    app->setTrayNote("window in the browser");
    app->startup(shell);
    // The menu may be finished after startup returns, so a snapshot taken without waiting could be
    // incomplete.
    ASSERT_TRUE(tray.waitReady());
    auto snap = tray.snapshot();
    EXPECT_EQ(snap.tooltip, "Quillfen — disconnected · window in the browser");
    EXPECT_EQ(statusLine(), "Disconnected");

    signIn();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    app->updateTray();
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — connecting… · window in the browser");
    EXPECT_EQ(statusLine(), "Connecting…");
}

TEST_F(TrayTest, ToggleStartsAndStops) {
    startApp();
    signIn();
    ASSERT_TRUE(tray.click("Start tunnel"));
    ASSERT_TRUE(tunnel.waitActive());
    EXPECT_EQ(toggleTitle(), "Stop tunnel");  // the handler refreshed the tray
    EXPECT_EQ(statusLine(), "Connecting…");

    // Keeps the cancelled tunnel from ending until release(), so the state in between can be
    // observed.
    tunnel.holdOnStop();
    // The click names the item by the title it was added with, although the toggle reads "Stop
    // tunnel" by now.
    ASSERT_TRUE(tray.click("Start tunnel"));
    EXPECT_TRUE(tunnel.cancelRequested());
    // The task is still ending: the tray still shows it running.
    EXPECT_EQ(toggleTitle(), "Stop tunnel");
    tunnel.release();
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));
    app->updateTray();  // what the next refresh tick does
    EXPECT_EQ(toggleTitle(), "Start tunnel");
}

TEST_F(TrayTest, ToggleWhileSignedOutShowsNothing) {
    startApp();
    ASSERT_TRUE(tray.click("Start tunnel"));
    // The click is handled, but without a session no tunnel starts, and no event tells the window
    // of a failure.
    EXPECT_EQ(tunnel.runs(), 0);
    EXPECT_EQ(statusLine(), "Disconnected");
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(TrayTest, OpenAndQuitGoToTheShell) {
    startApp();
    ASSERT_TRUE(tray.click("Open Quillfen"));
    EXPECT_EQ(shell.shows(), 1);
    EXPECT_EQ(shell.quits(), 0);
    ASSERT_TRUE(tray.click("Quit"));
    EXPECT_EQ(shell.quits(), 1);
}

TEST_F(TrayTest, OpenAndQuitBeforeTheShellContextDoNothing) {
    makeApp();
    app->setupTray();  // the tray without the start-up hook: no shell yet
    ASSERT_TRUE(tray.waitReady());
    ASSERT_TRUE(tray.click("Open Quillfen"));
    // Both clicks find their item, so the handlers do run; with no shell to call they must simply
    // return.
    ASSERT_TRUE(tray.click("Quit"));
    EXPECT_EQ(shell.shows(), 0);
    EXPECT_EQ(shell.quits(), 0);
}

TEST_F(TrayTest, AutoStartShowsConnectingOnTheNextRefresh) {
    // The session has to exist before the start, because the automatic start needs one just as the
    // toggle does.
    signIn();
    DesktopConfig cfg;
    cfg.AutoStart = true;
    startApp(cfg);
    ASSERT_TRUE(tunnel.waitActive());
    app->updateTray();
    EXPECT_EQ(tray.snapshot().icon, connectingIcon());
    EXPECT_EQ(statusLine(), "Connecting…");
    EXPECT_EQ(toggleTitle(), "Stop tunnel");
}

}  // namespace
