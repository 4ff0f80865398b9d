#include "platform/linux/webkit_bridge.hpp"

#include "daemon/util/json.hpp"
#include "platform/bridge_script.hpp"
#include "platform/page_origin.hpp"

namespace quillfen::platform::gtk {

bool isAppUri(std::string_view uri) { return belongsToOrigin(uri, kAppOrigin); }

std::string bridgeScript(const std::vector<std::string>& operations) {
    // Calls go out through the script message handler; the shell hands
    // messages in through one frozen, non-writable member of window.
    const std::string transport = R"JS((receive, closed) => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const channel = handlers && handlers[)JS" + json::quote(kMessageHandler) + R"JS(];
    if (!channel) return null;
    Object.defineProperty(window, "__quillfenBridge", { value: Object.freeze({ receive }) });
    return (text) => channel.postMessage(text);
  })JS";
    return platform::bridgeScript(transport, operations);
}

std::string deliverScript(std::string_view message) {
    return "window.__quillfenBridge.receive(" + json::quote(message) + ");";
}

}  // namespace quillfen::platform::gtk
