// The AppIndicator tray in this process, seen the way a desktop panel sees
// it: a StatusNotifierItem on a private session bus whose properties and
// dbusmenu menu the test reads and clicks.
#include <gtest/gtest.h>

#ifdef QUILLFEN_NO_LINUX_SHELL
// Without the GTK parts the suite still has one test, which reports the reason for the skip.
TEST(AppIndicatorTray, NeedsGtk) { GTEST_SKIP() << "built without GTK 3 / Ayatana AppIndicator"; }
#else

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "daemon/util/files.hpp"
#include "desktop/tray_icons.hpp"
#include "platform/linux/appindicator_tray.hpp"
#include "platform/linux/gtk_loop.hpp"
#include "tests/linux/status_notifier_host.hpp"
#include "tests/support/graphical_session.hpp"
#include "tests/support/wait.hpp"

using namespace quillfen;
using namespace std::chrono_literals;
using quillfen::testing::waitUntil;
using quillfen::testing::menuId;
using quillfen::testing::menuLabels;
using quillfen::testing::StatusNotifierHost;

// Three roles share this test: this thread runs the GTK loop, the driver plays the panel and the
// user, and the tray calls the handlers on a task of its own. The handlers write down their names
// and threads, and the results are compared after the loop has ended.
TEST(AppIndicatorTray, ShowsItsIconTitleAndMenuAndRunsClicksOnItsOwnTask) {
    std::string whyNot;
    // The session comes first because gtk_init_check needs a display to open. A machine that
    // cannot provide one skips the test, while a failing GTK or panel host after that counts as a
    // failure.
    auto session = quillfen::testing::GraphicalSession::start(whyNot);
    if (!session) GTEST_SKIP() << whyNot;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The host is up before the tray is made, so there is a watcher for the tray to register with.
    auto host = StatusNotifierHost::start(whyNot);
    ASSERT_TRUE(host) << whyNot;

    // The process id keeps test runs at the same time out of each other's icon folder.
    std::string iconDir = (std::filesystem::temp_directory_path() / ("quillfen-tray-test-" + std::to_string(getpid()))).string();
    auto tray = std::make_unique<platform::gtk::AppIndicatorTray>("quillfen-tray-test", iconDir);

    const std::thread::id gtkThread = std::this_thread::get_id();
    // Guards clicks and handlerThreads, which the handlers write while the driver polls them.
    std::mutex mu;
    std::vector<std::string> clicks;
    std::set<std::thread::id> handlerThreads;
    // Declared out here because the toggle's handler uses both items through references, long
    // after the ready callback that filled them has returned.
    std::shared_ptr<platform::TrayItem> status, toggle;
    std::atomic<bool> ready{false};

    // Everything below runs on a driver thread while this thread runs the
    // GTK loop, as in the program.
    std::thread driver([&] {
        auto record = [&](std::string what) {
            std::lock_guard lock(mu);
            clicks.push_back(std::move(what));
            handlerThreads.insert(std::this_thread::get_id());
        };
        // The driver does not count on the menu being complete when run returns; it waits for the
        // ready flag below.
        tray->run(
            [&] {
                record("ready");
                tray->setIcon(desktop::disconnectedIcon());
                tray->setTooltip("Quillfen — disconnected");
                status = tray->addItem("Disconnected", "");
                status->disable();
                // The item is disabled, yet it gets a handler: should a click come through,
                // "status" would appear in the list and the exact comparison at the end would
                // fail.
                status->onClick([&] { record("status"); });
                tray->addSeparator();
                toggle = tray->addItem("Start tunnel", "Start or stop the tunnel");
                auto open = tray->addItem("Open Quillfen", "Show the window");
                tray->addSeparator();
                auto quit = tray->addItem("Quit", "Quit Quillfen Desktop");
                toggle->onClick([&] {
                    record("toggle");
                    tray->setIcon(desktop::connectingIcon());
                    tray->setTooltip("Quillfen — connecting…");
                    status->setTitle("Connecting…");
                    toggle->setTitle("Stop tunnel");
                });
                open->onClick([&] { record("open"); });
                quit->onClick([&] { record("quit"); });
                // Set last, so whoever sees it true finds the items and their handlers in place.
                ready = true;
            },
            [] {});

        auto item = host->waitForItem(20s);
        ASSERT_TRUE(item) << "the tray never registered with the watcher";
        ASSERT_TRUE(waitUntil([&] { return ready.load(); }, 20s));

        const std::vector<std::string> menuAtStart = {"Disconnected", "--", "Start tunnel", "Open Quillfen", "--", "Quit"};
        std::vector<StatusNotifierHost::MenuEntry> entries;
        // Changes reach the bus with a delay, so the menu is read until it matches. The last
        // reading stays in entries, whose ids are used for the clicks below.
        EXPECT_TRUE(waitUntil([&] {
            entries = host->menu(*item);
            return menuLabels(entries) == menuAtStart;
        }, 20s)) << ::testing::PrintToString(menuLabels(entries));
        EXPECT_TRUE(waitUntil([&] { return host->property(*item, "Title") == "Quillfen — disconnected"; }, 20s));
        EXPECT_EQ(host->property(*item, "Status"), "Active");
        EXPECT_EQ(host->property(*item, "Id"), "quillfen-tray-test");
        EXPECT_EQ(host->property(*item, "Category"), "ApplicationStatus");

        // The icon is the file the item names, holding the image's bytes.
        auto iconFile = [&]() -> std::string {
            auto dir = host->property(*item, "IconThemePath");
            auto name = host->property(*item, "IconName");
            // A missing property or file gives an empty string, which differs from the wanted
            // image, so the poll around this simply tries again.
            if (!dir || !name) return "";
            auto bytes = files::readAll(*dir + "/" + *name + ".png");
            return bytes ? *bytes : "";
        };
        EXPECT_TRUE(waitUntil([&] { return iconFile() == desktop::disconnectedIcon(); }, 20s));
        EXPECT_EQ(host->property(*item, "IconThemePath"), iconDir);

        ASSERT_FALSE(entries.empty());
        EXPECT_FALSE(entries[0].enabled) << "the status line is disabled";
        EXPECT_TRUE(entries[2].enabled);

        // A click on the disabled status line does nothing; on "Start tunnel"
        // its handler runs, off the GTK thread, and its changes show.
        EXPECT_TRUE(host->click(*item, entries[0].id));
        // The id comes from the first reading, looked up by the title the item had then. The
        // handler renames the item to "Stop tunnel", so a later reading would not find it under
        // this name.
        ASSERT_TRUE(host->click(*item, menuId(entries, "Start tunnel")));
        EXPECT_TRUE(waitUntil([&] {
            return menuLabels(host->menu(*item)) ==
                   std::vector<std::string>{"Connecting…", "--", "Stop tunnel", "Open Quillfen", "--", "Quit"};
        }, 20s)) << ::testing::PrintToString(menuLabels(host->menu(*item)));
        EXPECT_TRUE(waitUntil([&] { return iconFile() == desktop::connectingIcon(); }, 20s));
        EXPECT_EQ(host->property(*item, "Title"), "Quillfen — connecting…");

        ASSERT_TRUE(host->click(*item, menuId(entries, "Open Quillfen")));
        ASSERT_TRUE(host->click(*item, menuId(entries, "Quit")));
        // Waits for four records: ready, toggle, open and quit. The quit handler just writes its
        // name here; the loop is ended separately below.
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard lock(mu);
            return clicks.size() >= 4;
        }, 20s));
        // gtk_main_quit has to run on the thread that is inside gtk_main, so it is posted there
        // and not called from the driver.
        platform::gtk::postToGtk([] { gtk_main_quit(); });
    });
    // Blocks until the driver's posted quit; the tray and the bus traffic need this loop running
    // in the meantime.
    gtk_main();
    driver.join();

    std::lock_guard lock(mu);
    EXPECT_EQ(clicks, (std::vector<std::string>{"ready", "toggle", "open", "quit"}));
    // Each record adds the id of its thread to a set, so four records from one thread leave one
    // element.
    EXPECT_EQ(handlerThreads.size(), 1u) << "the ready and click handlers share the tray's one task";
    EXPECT_FALSE(handlerThreads.contains(gtkThread));
    EXPECT_FALSE(handlerThreads.contains(driver.get_id()));

    // Each image was written once, under its own name, privately.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(iconDir), std::filesystem::directory_iterator()), 2);
    // The mask drops special bits such as setgid, leaving the nine permission bits to compare with
    // 0700.
    EXPECT_EQ(std::filesystem::status(iconDir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The tray goes before its folder, so the icon files are not removed under a tray that still
    // names them.
    tray.reset();
    std::filesystem::remove_all(iconDir);
}

#endif
