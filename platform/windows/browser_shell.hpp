#pragma once
// The window shell for a machine without a web view: the packaged page in
// the user's default browser, served by the loopback bridge
// (platform/loopback/bridge_server.hpp: 127.0.0.1 only, a random token,
// Origin and Host checked). Showing the window opens the page's address
// again; quitting releases waitForQuit().
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/util/error.hpp"
#include "platform/loopback/bridge_server.hpp"
#include "platform/shell.hpp"

namespace quillfen::platform::windows {

// Hands `url` to the system to open with the user's default browser
// (ShellExecuteW, on a thread of its own); returns at once.
void openInDefaultBrowser(const std::string& url);

class BrowserShell final : public Shell {
public:
    using Opener = std::function<void(const std::string& url)>;

    // Starts the loopback bridge serving the page's calls from `binding`,
    // with `notice` for the page to show.
    static Result<std::unique_ptr<BrowserShell>> start(platform::Binding binding, Opener open = openInDefaultBrowser,
                                                       std::optional<PageNotice> notice = std::nullopt);

    void emitEvent(std::string_view name, std::string payloadJson) override;
    // Opens the page in the browser (again).
    void showWindow() override;
    void quit() override;

    // Blocks until quit() has been called.
    void waitForQuit();
    const loopback::BridgeServer& bridge() const { return *server_; }

private:
    BrowserShell(std::unique_ptr<loopback::BridgeServer> server, Opener open);
    std::unique_ptr<loopback::BridgeServer> server_;
    Opener open_;
};

}  // namespace quillfen::platform::windows
