// The tray menu: its items, their click handlers and the state it shows.
#include <string>

#include "desktop/app.hpp"
#include "desktop/tray_icons.hpp"

namespace quillfen::desktop {

std::string fmtUptime(int64_t s) {
    if (s <= 0) return "0s";
    const int64_t h = s / 3600;
    const int64_t m = (s % 3600) / 60;
    const int64_t r = s % 60;
    if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m";
    if (m > 0) return std::to_string(m) + "m " + std::to_string(r) + "s";
    return std::to_string(r) + "s";
}

void App::setupTray() {
    if (!deps_.tray) return;
    deps_.tray->run([this] { onTrayReady(); }, [] {});
}

void App::onTrayReady() {
    platform::Tray* tray = deps_.tray;
    if (!tray || trayReady_.load(std::memory_order_acquire)) return;

    tray->setIcon(disconnectedIcon());
    tray->setTooltip("Quillfen — disconnected");
    mStatus_ = tray->addItem("Disconnected", "");
    mStatus_->disable();
    tray->addSeparator();
    mToggle_ = tray->addItem("Start tunnel", "Start or stop the tunnel");
    auto open = tray->addItem("Open Quillfen", "Show the window");
    tray->addSeparator();
    auto quit = tray->addItem("Quit", "Quit Quillfen Desktop");

    mToggle_->onClick([this] {
        if (Status().Running) {
            StopTunnel();
        } else {
            (void)StartTunnel();  // signed out: nothing visible happens
        }
        updateTray();
    });
    open->onClick([this] {
        if (platform::Shell* shell = ctx_.load(std::memory_order_acquire)) shell->showWindow();
    });
    quit->onClick([this] {
        // The shell then runs the shut-down hook, which stops the tunnel.
        if (platform::Shell* shell = ctx_.load(std::memory_order_acquire)) shell->quit();
    });

    // Publishes both items to the tasks that call updateTray.
    trayReady_.store(true, std::memory_order_release);
    updateTray();
}

void App::updateTray() {
    if (!trayReady_.load(std::memory_order_acquire) || !mStatus_ || !mToggle_) return;
    const TunnelStatus st = Status();
    platform::Tray* tray = deps_.tray;
    if (st.Connected) {
        tray->setIcon(connectedIcon());
        tray->setTooltip("Quillfen — connected");
        mStatus_->setTitle("Connected · " + fmtUptime(st.UptimeSec));
        mToggle_->setTitle("Stop tunnel");
    } else if (st.Running) {
        tray->setIcon(connectingIcon());
        tray->setTooltip("Quillfen — connecting…");
        mStatus_->setTitle("Connecting…");
        mToggle_->setTitle("Stop tunnel");
    } else {
        tray->setIcon(disconnectedIcon());
        tray->setTooltip("Quillfen — disconnected");
        mStatus_->setTitle("Disconnected");
        mToggle_->setTitle("Start tunnel");
    }
}

}  // namespace quillfen::desktop
