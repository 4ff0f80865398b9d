#pragma once
// The page's side of the bridge between page and backend, written once for
// every shell. The script defines, before the page's own module script runs,
//   window.quillfen.App.<Operation>(...args)  -> a promise of the result,
//                                               rejected with the error text
//   window.quillfen.events.on(name, handler)  -> the function that unsubscribes
// and leaves the wire to a transport.
//
// A transport is a JavaScript expression that evaluates to a function
//   (settle, emit, closed) => send      (or null when its channel is missing:
//                                        then window.quillfen stays undefined
//                                        and the page runs on its simulated
//                                        backend)
// where the bridge calls send(id, operation, argsArray) for every call, and
// the transport calls
//   settle(id, ok, value)  with the result (ok) or the error text (not ok),
//   emit(name, payload)    with a UI event and its payload as a JSON value,
//   closed(reason)         when the channel is gone for good (pending and
//                          later calls are rejected with `reason`).
// The transports: the web view's in platform/linux/webkit_bridge.cpp, the
// loopback bridge's in platform/loopback/bridge_server.cpp.
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::platform {

// The whole script for `operations` (the names the page may call) over the
// transport `transportJs`.
std::string bridgeScript(std::string_view transportJs, const std::vector<std::string>& operations);

// Puts `script` into an HTML page as an inline classic script: before the
// first <script> tag (so it runs before the page's module script), else
// before </head>, else at the front. "</" inside the script is escaped.
std::string injectScript(std::string_view html, std::string_view script);

// The message that hands a UI event to a page over a message transport:
// {"event": name, "payload": payloadJson} (payloadJson is one JSON value;
// null when empty).
std::string bridgeEventMessage(std::string_view name, std::string_view payloadJson);

}  // namespace quillfen::platform
