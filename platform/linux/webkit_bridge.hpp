#pragma once
// The web view's transport for the bridge (no GTK needed). The shared page
// script offers, in the packaged page only:
//   window.quillfen.App.<Operation>(...args)  a promise of the JSON result,
//                                             rejected with the error text
//   window.quillfen.events.on(name, handler)  returns the unsubscribe function
// A call message goes to the shell as one text through
// window.webkit.messageHandlers.quillfen.postMessage; answers and UI events
// come back through a script the shell runs in the page (deliverScript),
// which hands the message over as a string, so it is only ever parsed as data.
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::platform::gtk {

// The name of the script message handler behind the bridge.
inline constexpr std::string_view kMessageHandler = "quillfen";
// The address of the packaged page; nothing else is ever loaded.
inline constexpr std::string_view kAppScheme = "quillfen";
inline constexpr std::string_view kAppOrigin = "quillfen://app";
inline constexpr std::string_view kStartUri = "quillfen://app/";

// Whether `uri` belongs to the packaged page (platform/page_origin.hpp):
// "quillfen://app" followed by nothing, a path, a query or a fragment.
bool isAppUri(std::string_view uri);

// The script injected at document start, offering `operations` as the
// members of window.quillfen.App.
std::string bridgeScript(const std::vector<std::string>& operations);

// The script that hands one message of the backend (an answer or a UI event)
// to the page.
std::string deliverScript(std::string_view message);

}  // namespace quillfen::platform::gtk
