/*
 * Builds the table of page operations from the application object's members and runs calls against
 * it. A call looks up the name, and the handler found there checks and converts the JSON
 * arguments, runs the member and turns its result into JSON or an error. Handlers keep a reference
 * to the application object, not a copy.
 */
#include "desktop/bindings.hpp"

#include <exception>

#include "desktop/app.hpp"

namespace quillfen::desktop {

Bindings bindApp(App& app) {
    // One line per operation: the page calls it by this name with the
    // member's parameters as JSON arguments. The
    // page's own list is OPERATIONS in frontend/src/backend/types.ts.
    Bindings b;
    b.add<&App::Login>("Login", app);
    b.add<&App::Logout>("Logout", app);
    b.add<&App::IsLoggedIn>("IsLoggedIn", app);
    b.add<&App::StartTunnel>("StartTunnel", app);
    b.add<&App::StopTunnel>("StopTunnel", app);
    b.add<&App::Status>("Status", app);
    // A whole number in any JSON form fits: 20.0 is read as 20, while 20.5 gives
    // "RecentDeliveries: argument 1 must be an integer".
    b.add<&App::RecentDeliveries>("RecentDeliveries", app);
    b.add<&App::GetConfig>("GetConfig", app);
    b.add<&App::SetConfig>("SetConfig", app);
    b.add<&App::ListEndpoints>("ListEndpoints", app);
    b.add<&App::SetAutoStart>("SetAutoStart", app);
    b.add<&App::ReplayDelivery>("ReplayDelivery", app);
    b.add<&App::CurlCommand>("CurlCommand", app);
    b.add<&App::GetDelivery>("GetDelivery", app);
    b.add<&App::RevealedCurlCommand>("RevealedCurlCommand", app);
    b.add<&App::ReplayResigned>("ReplayResigned", app);
    b.add<&App::ReplayEdited>("ReplayEdited", app);
    b.add<&App::SetSigningSecret>("SetSigningSecret", app);
    b.add<&App::RemoveSigningSecret>("RemoveSigningSecret", app);
    b.add<&App::QueryHistory>("QueryHistory", app);
    b.add<&App::HistoryStatus>("HistoryStatus", app);
    b.add<&App::ClearHistory>("ClearHistory", app);
    b.add<&App::SetHistoryRetention>("SetHistoryRetention", app);
    b.add<&App::SaveTestCase>("SaveTestCase", app);
    b.add<&App::SaveTestCases>("SaveTestCases", app);
    b.add<&App::TestCaseFile>("TestCaseFile", app);
    b.add<&App::ExportHar>("ExportHar", app);
    b.add<&App::SaveFileAs>("SaveFileAs", app);
    b.add<&App::ChooseFolder>("ChooseFolder", app);
    return b;
}

// Adding a name again replaces its earlier handler.
void Bindings::add(std::string name, BoundHandler handler) { table_[std::move(name)] = std::move(handler); }

bool Bindings::has(std::string_view method) const { return table_.find(method) != table_.end(); }

// Sorted by name, as the map keeps them, not in the order of adding.
std::vector<std::string> Bindings::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : table_) out.push_back(name);
    return out;
}

Result<json::value> Bindings::call(std::string_view method, const json::array& args) const {
    auto it = table_.find(method);
    if (it == table_.end()) return fail("unknown operation: " + std::string(method));
    try {
        // A wrong argument count or type comes back as an error result, not an exception.
        return it->second(it->first, args);
    } catch (const std::exception&) {
        // The exception's own text is dropped, so the page learns only which operation failed.
        return fail(std::string(method) + ": internal error");
    }
}

platform::Binding Bindings::binding() const {
    // The names are a snapshot, but calls go through `this`: finish adding first, and don't move
    // the table afterwards.
    return {names(), [this](std::string_view op, const json::array& args) { return call(op, args); }};
}

}  // namespace quillfen::desktop
