#pragma once
// What the desktop application asks of the window shell once it runs: emit a
// named UI event with one JSON payload, show the window, quit. Every call may
// come from any thread; the shell marshals it onto its UI thread.
#include <string>
#include <string_view>

#include "daemon/util/error.hpp"

namespace quillfen::platform {

class Shell {
public:
    virtual ~Shell() = default;
    // `payloadJson` is one JSON value (an object).
    virtual void emitEvent(std::string_view name, std::string payloadJson) = 0;
    virtual void showWindow() = 0;
    virtual void quit() = 0;
    // The platform's own dialogs, for the page's exports: where to save a
    // file (suggesting `suggestedName`), and which folder to use. The chosen
    // path, or empty text when the user cancels; an error when this shell
    // has no such dialog (the page then uses the browser's way).
    virtual Result<std::string> chooseSavePath(std::string_view suggestedName) {
        (void)suggestedName;
        return fail("this window has no save dialog");
    }
    virtual Result<std::string> chooseFolder() { return fail("this window has no folder dialog"); }
};

}  // namespace quillfen::platform
