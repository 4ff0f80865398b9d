#pragma once
// What the WebView2 window shell serves and says to the page, kept apart
// from the Win32 code so that it is the same text on every build:
// - the packaged page lives at https://app.quillfen.invalid/ (a name that
//   can never resolve), answered from inside the executable;
// - the bridge's transport is window.chrome.webview: the page posts each call
//   as one JSON text {"id": 7, "method": "Status", "args": []}, and the shell
//   posts back JSON values: {"id": 7, "result": ...} / {"id": 7, "error":
//   "text"} and {"event": "tunnel:delivery", "payload": ...}, the messages of
//   platform/bridge_calls.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::platform::windows {

inline constexpr std::string_view kPageOrigin = "https://app.quillfen.invalid";
inline constexpr std::string_view kStartUri = "https://app.quillfen.invalid/";
// The filter handed to WebResourceRequested: every address of the origin.
inline constexpr std::string_view kPageFilter = "https://app.quillfen.invalid/*";

// Whether `uri` belongs to the packaged page (platform/page_origin.hpp): the
// origin followed by nothing, a path, a query or a fragment.
bool isPackagedUri(std::string_view uri);

// The asset path a request for `uri` asks for ("/" for the origin itself),
// with the query and fragment cut off; none for an address outside the page.
std::optional<std::string> packagedPath(std::string_view uri);

// The header block of an answer from inside the executable (one "Name: value"
// per line): the content type, the page's content policy, no sniffing, no
// caching.
std::string responseHeaders(std::string_view contentType);

// The shared bridge script over the chrome.webview transport, offering
// `operations` under window.quillfen.App.
std::string webViewBridgeScript(const std::vector<std::string>& operations);

}  // namespace quillfen::platform::windows
