#pragma once
// What the desktop application asks of the window shell once it runs: emit a
// named UI event with one JSON payload, show the window, quit. Every call may
// come from any thread; the shell marshals it onto its UI thread.
#include <string>
#include <string_view>

namespace quillfen::platform {

class Shell {
public:
    virtual ~Shell() = default;
    // `payloadJson` is one JSON value (an object).
    virtual void emitEvent(std::string_view name, std::string payloadJson) = 0;
    virtual void showWindow() = 0;
    virtual void quit() = 0;
};

}  // namespace quillfen::platform
