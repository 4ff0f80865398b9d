// The desktop program itself (quillfen-desktop), started for real in a
// private X server and D-Bus session with a temporary home folder, signed in
// to a local quillfen-relay: its window, the rendered page, hide on close,
// the tray menu as a panel sees it (the tunnel started at login and
// connected), a webhook delivered to a local server, "Open Quillfen", and
// "Quit". Also: with
// no display it says why in one line and still exits with status 0.
#include <gtest/gtest.h>

#ifdef QUILLFEN_NO_LINUX_SHELL
TEST(DesktopProgram, NeedsGtk) { GTEST_SKIP() << "built without GTK 3 / WebKitGTK 4.1 / Ayatana AppIndicator"; }
#else

#include <filesystem>
#include <iostream>

#include "daemon/auth.hpp"
#include "daemon/util/files.hpp"
#include "desktop/settings.hpp"
#include "tests/linux/status_notifier_host.hpp"
#include "tests/linux/x11_windows.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/graphical_session.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/png.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"

using namespace quillfen;
using namespace std::chrono_literals;
using quillfen::testing::builtProgram;
using quillfen::testing::ChildProcess;
using quillfen::testing::waitUntil;
using quillfen::testing::menuId;
using quillfen::testing::menuLabels;
using quillfen::testing::StatusNotifierHost;

namespace {

const std::string kTitle = "Quillfen Desktop";

std::string artifactPath(const std::string& name) {
    std::string dir = builtProgram("artifacts");
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
}

// A screenshot of one window through ImageMagick's `import`.
std::optional<quillfen::testing::Image> screenshot(unsigned long window, const std::string& path) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    ChildProcess shot("import", {"-window", id, "png:" + path});
    if (shot.waitExit(30s) != 0) return std::nullopt;
    auto bytes = files::readAll(path);
    if (!bytes) return std::nullopt;
    auto img = quillfen::testing::decodePng(*bytes);
    if (!img) return std::nullopt;
    return *img;
}

bool near(quillfen::testing::Rgba p, int r, int g, int b) {
    return std::abs(p.r - r) <= 2 && std::abs(p.g - g) <= 2 && std::abs(p.b - b) <= 2;
}

void step(const std::string& what) { std::cout << "  [desktop] " << what << std::endl; }

}  // namespace

TEST(DesktopProgram, WithoutADisplaySaysWhyInOneLineAndExitsWithZero) {
    quillfen::testing::TempHome home;
    ChildProcess::Options o;
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    ChildProcess program(builtProgram("desktop/quillfen-desktop"), {}, o);
    EXPECT_EQ(program.waitExit(60s), 0);
    EXPECT_EQ(program.errorText(), "Error: cannot open display\n");
    EXPECT_EQ(program.readLine(1s), std::nullopt) << "nothing on standard output";
}

TEST(DesktopProgram, OpensItsWindowWithThePageHidesOnCloseAndQuitsFromTheTray) {
    std::string whyNot;
    auto session = quillfen::testing::GraphicalSession::start(whyNot);
    if (!session) GTEST_SKIP() << whyNot;
    quillfen::testing::TempHome home;

    // A relay with one account, and this home signed in to it, with the
    // tunnel set to start with the program.
    ChildProcess relay(builtProgram("tools/relay/quillfen-relay"),
                       {"--listen", "127.0.0.1:0", "--user", "dev@example.com:s3cret", "--endpoint", "payments"});
    auto listening = relay.readLine(30s);
    ASSERT_TRUE(listening) << relay.errorText();
    auto announced = json::parseObject(*listening);
    ASSERT_TRUE(announced && announced->contains("url")) << *listening;
    const std::string relayUrl(announced->at("url").as_string());
    auto signedIn = daemon::Login(relayUrl, "dev@example.com", "s3cret");
    ASSERT_TRUE(signedIn) << signedIn.error().text();
    quillfen::testing::HttpTestServer local([](const quillfen::testing::TestHttpRequest&) {
        return quillfen::testing::TestHttpReply{.body = "accepted by the local server"};
    });
    desktop::DesktopConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = local.port();
    cfg.ServerURL = relayUrl;
    cfg.Email = "dev@example.com";
    cfg.AutoStart = true;
    ASSERT_TRUE(desktop::saveDesktopConfig(cfg));
    step("relay at " + relayUrl + ", signed in as dev@example.com");

    auto panel = StatusNotifierHost::start(whyNot);
    ASSERT_TRUE(panel) << whyNot;
    quillfen::testing::XDisplay x;
    ASSERT_TRUE(x.ok());

    ChildProcess program(builtProgram("desktop/quillfen-desktop"), {});

    // The window: title, size, minimum size, shown. GTK names the window
    // before it sets the size hints and maps it.
    std::optional<quillfen::testing::XWindowInfo> window;
    ASSERT_TRUE(waitUntil(
        [&] {
            window = x.find(kTitle, 960);
            return window && window->viewable && window->minWidth > 0;
        },
        60s))
        << "no window titled \"" << kTitle << "\" of 960 px shown with size hints; stderr: " << program.errorText();
    EXPECT_EQ(window->width, 960);
    EXPECT_EQ(window->height, 640);
    EXPECT_EQ(window->minWidth, 820);
    EXPECT_EQ(window->minHeight, 560);
    step("window \"Quillfen Desktop\" 960x640, at least 820x560");

    // The tray, as a panel sees it.
    auto item = panel->waitForItem(30s);
    ASSERT_TRUE(item) << "the tray never registered";
    std::vector<StatusNotifierHost::MenuEntry> menu;
    EXPECT_TRUE(waitUntil([&] {
        menu = panel->menu(*item);
        auto l = menuLabels(menu);
        return l.size() == 6 && l[1] == "--" && l[3] == "Open Quillfen" && l[4] == "--" && l[5] == "Quit";
    }, 20s)) << ::testing::PrintToString(menuLabels(menu));
    ASSERT_EQ(menu.size(), 6u);
    EXPECT_FALSE(menu[0].enabled);
    // Started at login with stored credentials: connected to the relay.
    EXPECT_TRUE(waitUntil([&] {
        auto l = menuLabels(panel->menu(*item));
        return l.size() == 6 && l[0].starts_with("Connected · ") && l[2] == "Stop tunnel";
    }, 60s)) << ::testing::PrintToString(menuLabels(panel->menu(*item)));
    EXPECT_TRUE(waitUntil([&] { return panel->property(*item, "Title") == "Quillfen — connected"; }, 20s));
    step("tray: connected to the relay");

    // A webhook through the relay reaches the local server and its answer
    // comes back.
    ChildProcess post("curl", {"-s", "-w", "\n%{http_code}\n", "-X", "POST", "-H", "Content-Type: application/json",
                               "--data", R"({"event":"paid"})", relayUrl + "/in/payments/hooks/stripe"});
    std::string answer;
    while (auto line = post.readLine(60s)) answer += *line + "\n";
    EXPECT_EQ(post.waitExit(60s), 0);
    EXPECT_EQ(answer, "accepted by the local server\n200\n");
    ASSERT_EQ(local.requestCount(), 1u);
    EXPECT_EQ(local.requests()[0].method, "POST");
    EXPECT_EQ(local.requests()[0].target, "/hooks/stripe");
    EXPECT_EQ(local.requests()[0].body, R"({"event":"paid"})");
    step("a webhook went relay -> tunnel -> local server and back");

    // The page: signed in through the real backend, the layout shows its side
    // bar (196 px of #0C1424 at the left), which neither the bare window
    // background nor the sign-in screen has.
    const std::string shotPath = artifactPath("desktop-window.png");
    std::optional<quillfen::testing::Image> shot;
    bool sideBar = waitUntil(
        [&] {
            shot = screenshot(window->id, shotPath);
            return shot && shot->width == 960 && near(shot->at(98, 400), 0x0C, 0x14, 0x24) &&
                   !near(shot->at(600, 400), 0x0C, 0x14, 0x24);
        },
        60s);
    ASSERT_TRUE(shot) << "no screenshot";
    EXPECT_TRUE(sideBar) << "the page did not show the signed-in layout; see " << shotPath;
    size_t notBackground = 0;
    for (const auto& p : shot->pixels) notBackground += !near(p, 0x0F, 0x17, 0x2A);
    EXPECT_GT(notBackground, shot->pixels.size() / 4) << "the window shows little but its background colour";
    step("page rendered, signed in; screenshot at " + shotPath);

    // Closing the window hides it; the program and its tray stay.
    ASSERT_TRUE(x.requestClose(window->id));
    EXPECT_TRUE(waitUntil([&] { return !x.info(window->id)->viewable; }, 20s)) << "the window did not hide";
    EXPECT_TRUE(program.running());
    auto hiddenMenu = menuLabels(panel->menu(*item));
    ASSERT_EQ(hiddenMenu.size(), 6u);
    EXPECT_TRUE(hiddenMenu[0].starts_with("Connected · ")) << hiddenMenu[0];
    step("closing the window hides it; the program and the tunnel run on");

    // "Open Quillfen" shows it again.
    ASSERT_TRUE(panel->click(*item, menuId(menu, "Open Quillfen")));
    EXPECT_TRUE(waitUntil([&] { return x.info(window->id)->viewable; }, 20s)) << "the window did not come back";
    step("\"Open Quillfen\" shows the window again");

    // "Quit" ends the process cleanly, also with the window hidden.
    ASSERT_TRUE(x.requestClose(window->id));
    EXPECT_TRUE(waitUntil([&] { return !x.info(window->id)->viewable; }, 20s));
    // The program may end before it answers the click, so the call's own
    // result says nothing.
    panel->click(*item, menuId(menu, "Quit"));
    auto status = program.waitExit(60s);
    ASSERT_TRUE(status) << "the program did not end after \"Quit\"";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(program.errorText().find("Error:"), std::string::npos) << program.errorText();
    // The tunnel went with the process.
    bool dropped = false;
    while (auto line = relay.readLine(30s)) {
        if (line->find("\"disconnected\"") != std::string::npos) {
            dropped = true;
            break;
        }
    }
    EXPECT_TRUE(dropped) << "the relay never saw the tunnel go";
    step("\"Quit\" ends the program with status 0");
}

#endif
