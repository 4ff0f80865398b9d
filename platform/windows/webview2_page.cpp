#include "platform/windows/webview2_page.hpp"

#include "platform/bridge_script.hpp"
#include "platform/page_origin.hpp"
#include "platform/page_policy.hpp"

namespace quillfen::platform::windows {

namespace {

// The chrome.webview transport of the shared bridge script. It carries the
// message texts unchanged: the shell posts each one as a JSON string, which
// arrives as the event's data, and the page posts its call texts.
constexpr std::string_view kTransport = R"JS((receive, closed) => {
    const channel = window.chrome && window.chrome.webview;
    if (!channel) return null;
    channel.addEventListener("message", (e) => {
      if (typeof e.data === "string") receive(e.data);
    });
    return (text) => channel.postMessage(text);
  })JS";

}  // namespace

bool isPackagedUri(std::string_view uri) { return belongsToOrigin(uri, kPageOrigin); }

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
