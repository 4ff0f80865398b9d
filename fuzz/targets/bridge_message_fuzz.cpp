// A call message on the loopback bridge, from whatever page reaches it: the
// message format, every operation's argument checks (SetConfig's settings
// record included) and the answer message, as the bridge's workers run them.
#include <algorithm>
#include <string>
#include <vector>

#include "desktop/bindings.hpp"
#include "desktop/bound_call.hpp"
#include "desktop/settings.hpp"
#include "fuzz/fuzz_input.hpp"
#include "platform/bridge_calls.hpp"

using namespace quillfen;

namespace {

// The application's operations with the same signatures, so every argument
// is read and checked exactly as for the real object, but with bodies that
// touch nothing outside (the real ones sign in, start tunnels and write
// files) and keep no state from one input to the next.
struct InertApp {
    quillfen::Status Login(const std::string&, const std::string&) { return {}; }
    quillfen::Status Logout() { return {}; }
    bool IsLoggedIn() { return false; }
    quillfen::Status StartTunnel() { return fail("not signed in"); }
    quillfen::Status StopTunnel() { return {}; }
    json::value Status() { return json::object{{"running", false}}; }
    std::vector<std::string> RecentDeliveries(int64_t n) {
        return std::vector<std::string>(static_cast<size_t>(std::clamp<int64_t>(n, 0, 4)), "dlv");
    }
    desktop::DesktopConfig GetConfig() { return {}; }
    quillfen::Status SetConfig(desktop::DesktopConfig c) {
        // What a save would write, read back as the next start would read it,
        // then saved again: from the first save on the settings stay the same
        // (that save may only replace invalid UTF-8 with U+FFFD).
        desktop::fillDefaults(c);
        desktop::DesktopConfig once = desktop::decodeDesktopConfig(desktop::encodeDesktopConfig(c));
        desktop::DesktopConfig twice = desktop::decodeDesktopConfig(desktop::encodeDesktopConfig(once));
        if (!(twice == once)) fuzz::finding();
        return {};
    }
    Result<std::vector<std::string>> ListEndpoints() { return std::vector<std::string>{}; }
    quillfen::Status SetAutoStart(bool) { return {}; }
    Result<std::string> ReplayDelivery(const std::string& id) { return fail("no delivery " + id); }
    Result<std::string> CurlCommand(const std::string& id) { return "curl " + id; }
};

const platform::Binding& binding() {
    static InertApp app;
    static const desktop::Bindings table = [] {
        desktop::Bindings b;
        b.add<&InertApp::Login>("Login", app);
        b.add<&InertApp::Logout>("Logout", app);
        b.add<&InertApp::IsLoggedIn>("IsLoggedIn", app);
        b.add<&InertApp::StartTunnel>("StartTunnel", app);
        b.add<&InertApp::StopTunnel>("StopTunnel", app);
        b.add<&InertApp::Status>("Status", app);
        b.add<&InertApp::RecentDeliveries>("RecentDeliveries", app);
        b.add<&InertApp::GetConfig>("GetConfig", app);
        b.add<&InertApp::SetConfig>("SetConfig", app);
        b.add<&InertApp::ListEndpoints>("ListEndpoints", app);
        b.add<&InertApp::SetAutoStart>("SetAutoStart", app);
        b.add<&InertApp::ReplayDelivery>("ReplayDelivery", app);
        b.add<&InertApp::CurlCommand>("CurlCommand", app);
        return b;
    }();
    static const platform::Binding b = table.binding();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string answer = platform::answerBridgeMessage(binding(), fuzz::asText(data, size));
    // Every answer is one JSON object with an "id" and either a result or an error.
    auto parsed = json::parseObject(answer);
    if (!parsed || !parsed->contains("id") || (parsed->contains("result") == parsed->contains("error")))
        fuzz::finding();
    return 0;
}
