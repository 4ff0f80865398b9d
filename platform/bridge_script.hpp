#pragma once
// The page's side of the bridge between page and backend, written once for
// every shell. The script defines, before the page's own module script runs,
//   window.quillfen.App.<Operation>(...args)  -> a promise of the result,
//                                               rejected with the error text
//   window.quillfen.events.on(name, handler)  -> the function that unsubscribes
//   window.quillfen.notice                    -> {text, linkText, url}, only
//                                               when the shell has one line
//                                               for the page to show
// and leaves the wire to a transport.
//
// A transport is a JavaScript expression that evaluates to a function
//   (receive, closed) => send      (or null when its channel is missing:
//                                   then window.quillfen stays undefined and
//                                   the page runs on its simulated backend)
// where the bridge calls send(text) with every call message, and the
// transport calls
//   receive(text)    with every message from the backend (answers, events),
//   closed(reason)   when the channel is gone for good (pending and later
//                    calls are rejected with `reason`).
// A transport only carries the message texts, unchanged, so every shell
// speaks the same format and reads it with the same code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::platform {

// One line the shell asks the page to show above everything else, with a link.
struct PageNotice {
    std::string text;
    std::string linkText;
    std::string url;
};

// The whole script for `operations` (the names the page may call) over the
// transport `transportJs`, with the shell's `notice` if any.
std::string bridgeScript(std::string_view transportJs, const std::vector<std::string>& operations,
                         const std::optional<PageNotice>& notice = std::nullopt);

// Puts `script` into an HTML page as an inline classic script: before the
// first <script> tag (so it runs before the page's module script), else
// before </head>, else at the front. "</" inside the script is escaped.
std::string injectScript(std::string_view html, std::string_view script);

}  // namespace quillfen::platform
