#pragma once
// The operations a page may call, as one table from operation name to
// handler: JSON arguments in, a JSON result or an error text out. Every shell
// (the window's web view, the loopback bridge) answers the page's calls from
// this table; nothing else is callable from a page.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"
#include "desktop/bound_call.hpp"
#include "platform/bridge_calls.hpp"

namespace quillfen::desktop {

class App;

class Bindings {
public:
    void add(std::string name, BoundHandler handler);
    // Binds `Member` of `obj` under `name`; `obj` must outlive the table.
    template <auto Member, class Object>
    void add(std::string name, Object& obj) {
        add(std::move(name), bindMember<Member>(obj));
    }

    // Runs the operation; an unknown name is an error ("unknown operation: X").
    Result<json::value> call(std::string_view method, const json::array& args) const;
    bool has(std::string_view method) const;
    std::vector<std::string> names() const;
    // The table as a shell takes it; the table must outlive the shell.
    platform::Binding binding() const;

private:
    std::map<std::string, BoundHandler, std::less<>> table_;
};

// The operations of the application object: Login, Logout, IsLoggedIn,
// StartTunnel, StopTunnel, Status, RecentDeliveries, GetConfig, SetConfig,
// ListEndpoints, SetAutoStart, ReplayDelivery, CurlCommand, QueryHistory,
// HistoryStatus, ClearHistory, SetHistoryRetention, SaveTestCase, ExportHar,
// SaveFileAs, ChooseFolder.
Bindings bindApp(App& app);

}  // namespace quillfen::desktop
