#include "platform/windows/webview2_page.hpp"

#include "platform/bridge_script.hpp"
#include "platform/page_policy.hpp"

namespace quillfen::platform::windows {

namespace {

// The chrome.webview transport of the shared bridge script. The shell posts
// JSON values, which arrive already parsed as the event's data.
constexpr std::string_view kTransport = R"JS((settle, emit, closed) => {
    const channel = window.chrome && window.chrome.webview;
    if (!channel) return null;
    channel.addEventListener("message", (e) => {
      const msg = e.data;
      if (!msg || typeof msg !== "object") return;
      if (typeof msg.event === "string") emit(msg.event, msg.payload);
      else if (Object.prototype.hasOwnProperty.call(msg, "error")) settle(msg.id, false, msg.error);
      else settle(msg.id, true, msg.result);
    });
    return (id, method, args) => channel.postMessage(JSON.stringify({ id, method, args }));
  })JS";

}  // namespace

bool isPackagedUri(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return false;
    uri.remove_prefix(kPageOrigin.size());
    return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

std::optional<std::string> packagedPath(std::string_view uri) {
    if (!isPackagedUri(uri)) return std::nullopt;
    uri.remove_prefix(kPageOrigin.size());
    uri = uri.substr(0, uri.find_first_of("?#"));
    return uri.empty() ? std::string("/") : std::string(uri);
}

std::string responseHeaders(std::string_view contentType) {
    std::string h = "Content-Type: ";
    h += contentType;
    h += "\r\nContent-Security-Policy: ";
    h += kPageContentSecurityPolicy;
    h += "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
    return h;
}

std::string webViewBridgeScript(const std::vector<std::string>& operations) {
    return platform::bridgeScript(kTransport, operations);
}

}  // namespace quillfen::platform::windows
