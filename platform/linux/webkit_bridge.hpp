#pragma once
// The page side of the web view's bridge and the messages it exchanges with
// the window shell. The script offers, in the packaged page only:
//   window.quillfen.App.<Operation>(...args)  a promise of the JSON result,
//                                             rejected with the error text
//   window.quillfen.events.on(name, handler)  returns the unsubscribe function
// A call goes to the shell as one JSON text through
// window.webkit.messageHandlers.quillfen.postMessage:
//   {"id": 7, "op": "Status", "args": []}
// and is settled by a script the shell runs in the page (settleScript); UI
// events come the same way (emitScript).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::platform::gtk {

// The name of the script message handler behind the bridge.
inline constexpr std::string_view kMessageHandler = "quillfen";
// The address of the packaged page; nothing else is ever loaded.
inline constexpr std::string_view kAppScheme = "quillfen";
inline constexpr std::string_view kStartUri = "quillfen://app/";

// Whether `uri` belongs to the packaged page: "quillfen://app" followed by
// nothing or by a path ("/..."); no user, port or other host.
bool isAppUri(std::string_view uri);

// The script injected at document start, offering `operations` as the
// members of window.quillfen.App.
std::string bridgeScript(const std::vector<std::string>& operations);

struct Call {
    int64_t id = 0;
    std::string op;
    json::array args;
    std::string error;  // set when the call is malformed: reject it with this text
};

// Reads one message of the page. None when it carries no usable id (there is
// then nothing to answer); otherwise the call, or its id with an error.
std::optional<Call> parseCall(std::string_view message);

// The script that resolves call `id` with the result's JSON value, or
// rejects it with the error's text.
std::string settleScript(int64_t id, const Result<json::value>& result);
// The script that hands a UI event to the page's listeners; `payloadJson` is
// one JSON value and reaches the page only as data.
std::string emitScript(std::string_view name, std::string_view payloadJson);

}  // namespace quillfen::platform::gtk
