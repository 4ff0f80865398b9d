#pragma once
// The loopback bridge: the desktop's window shell for an ordinary browser.
// It serves the built page from inside the executable on a loopback address,
// with the shared bridge script (over a WebSocket transport) injected into
// the HTML, and carries the bridge's messages, one per WebSocket text
// message, at "/bridge".
//
// Only the page it serves may use the bridge: a WebSocket upgrade must carry
// the random token (query parameter "token", handed out in pageURL()) and an
// Origin equal to the server's own origin, and every request must name the
// server itself in its Host header; anything else is refused with 403.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/util/error.hpp"
#include "platform/bridge_calls.hpp"
#include "platform/bridge_script.hpp"
#include "platform/shell.hpp"

namespace quillfen::platform::loopback {

struct BridgeOptions {
    std::string host = "127.0.0.1";  // a loopback address
    uint16_t port = 0;               // 0: chosen by the system
    std::string token;               // empty: 32 random bytes, URL-safe Base64
    // The bound object; its calls run on the bridge's workers and may block.
    Binding binding;
    size_t workers = BridgeWorkers::kDefaultWorkers;
    // One line for the page to show (window.quillfen.notice), if any.
    std::optional<PageNotice> notice;
};

class BridgeServer : public Shell {
public:
    // Binds, then serves on a thread of its own. Fails on a non-loopback or
    // unusable address.
    static Result<std::unique_ptr<BridgeServer>> start(BridgeOptions opts);
    ~BridgeServer() override;  // stop()

    // "http://127.0.0.1:PORT"
    const std::string& origin() const;
    // origin() + "/?token=" + the token: the page's address.
    std::string pageURL() const;
    const std::string& token() const;

    // Shell: events go to every connected page; showing the window is
    // counted (there is no window); quit() releases waitForQuit().
    void emitEvent(std::string_view name, std::string payloadJson) override;
    void showWindow() override;
    void quit() override;

    // Blocks until quit() has been called.
    void waitForQuit();
    int windowShows() const;
    // Pages connected to the bridge right now.
    size_t connections() const;

    // Closes every connection, finishes the calls under way and stops the
    // threads; idempotent.
    void stop();

    struct Impl;

private:
    explicit BridgeServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::platform::loopback
