#pragma once
// The operations a page may call, as one table from operation name to
// handler: JSON arguments in, a JSON result or an error text out. Every
// bridge (the window's web view, the loopback bridge) goes through this table
// and the message format below; nothing else is callable from a page.
//
// Bridge messages (the loopback bridge's format), one JSON object each:
//   page -> backend  {"id": 7, "method": "Status", "args": []}
//   backend -> page  {"id": 7, "result": <value>}   or   {"id": 7, "error": "text"}
//   backend -> page  {"event": "tunnel:delivery", "payload": <value>}
//                    (written by the bridge; the page's side of every
//                    bridge is platform/bridge_script.hpp)
// "id" is whatever the page sent (echoed back, null when missing); "args" may
// be left out for an operation without arguments. An operation that only
// reports success answers a null result.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::desktop {

class App;

// Arguments come from the page and are not trusted: a handler checks their
// count and types and answers a clear error instead of failing otherwise.
using BoundHandler = std::function<Result<json::value>(const json::array& args)>;

class Bindings {
public:
    void add(std::string name, BoundHandler handler);
    // Runs the operation; an unknown name is an error ("unknown operation: X").
    Result<json::value> call(std::string_view method, const json::array& args) const;
    bool has(std::string_view method) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, BoundHandler, std::less<>> table_;
};

// The eleven operations of the application object: Login, Logout,
// IsLoggedIn, StartTunnel, StopTunnel, Status, RecentDeliveries, GetConfig,
// SetConfig, ListEndpoints, SetAutoStart.
Bindings bindApp(App& app);

// Runs one call message and gives the answer message (also for a message
// that cannot be read: then an "error" answer with the id when there was one).
// Blocks for as long as the operation runs.
std::string handleBridgeMessage(const Bindings& bindings, std::string_view message);

}  // namespace quillfen::desktop
