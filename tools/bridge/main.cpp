// quillfen-bridge: the real desktop backend (one App with the real tunnel,
// settings and credentials files) for an ordinary browser on this machine.
//   quillfen-bridge [--listen 127.0.0.1:PORT]
// The first line on standard output is the page's address with its access
// token; SIGINT, SIGTERM or "Quit" in the (recorded) tray end the program.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/os/console.hpp"
#include "daemon/os/stop_requests.hpp"
#include "desktop/app.hpp"
#include "daemon/util/listen_address.hpp"
#include "desktop/settings.hpp"
#include "platform/loopback/bridge_server.hpp"
#include "tools/bridge/bridge_app.hpp"
#include "platform/secret_store.hpp"

using namespace quillfen;

namespace {

struct Args {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
};

const char* kUsage =
    "usage: quillfen-bridge [--listen 127.0.0.1:PORT]\n"
    "Serves the desktop page with the real backend on a loopback address and\n"
    "prints its address (with the access token) as the first line.\n";

Result<Args> parseArgs(const std::vector<std::string>& argv) {
    Args args;
    for (size_t i = 0; i < argv.size(); ++i) {
        std::string a = argv[i];
        std::string value;
        if (a == "--listen") {
            if (i + 1 >= argv.size()) return fail("--listen needs a value such as 127.0.0.1:8790");
            value = argv[++i];
        } else if (a.starts_with("--listen=")) {
            value = a.substr(9);
        } else {
            return fail("unknown argument " + a);
        }
        auto listen = parseListenAddress(value);
        if (!listen) return std::unexpected(listen.error());
        args.host = std::move(listen->host);
        args.port = listen->port;
    }
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    os::writeStandardStreamsAsIs();
    std::vector<std::string> raw(argv + 1, argv + argc);
    if (raw.size() == 1 && (raw[0] == "--help" || raw[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    auto args = parseArgs(raw);
    if (!args) {
        std::cerr << "quillfen-bridge: " << args.error().text() << "\n" << kUsage;
        return 2;
    }

    // Stop requests are taken by one thread of our own (started below).
    os::holdStopRequests();

    // Never freed: the process ends without waiting for a tunnel task.
    auto* tray = new testing::RecordingTray();
    // The history on disk, in the user's data folder; never freed either.
    auto* history = new desktop::HistoryStore({.path = desktop::HistoryStore::defaultPath()});
    desktop::AppDeps deps;
    deps.history = history;
    deps.runTunnel = desktop::realTunnelRunner();
    deps.tray = tray;
    // Never freed, as the App.
    deps.secrets = platform::systemSecretStore().release();
    // The bridge is a tool, not an installed program: launch at login is
    // recorded in the settings only and never registered with the desktop.
    deps.setSessionAutoStart = [](bool) { return Status{}; };
    auto* app = new desktop::App(QUILLFEN_VERSION, desktop::loadDesktopConfig(), std::move(deps));
    auto* bindings = new desktop::Bindings(bridge::bridgeBindings(*app, *tray));

    platform::loopback::BridgeOptions opts;
    opts.host = args->host;
    opts.port = args->port;
    opts.binding = bindings->binding();
    auto server = platform::loopback::BridgeServer::start(std::move(opts));
    if (!server) {
        std::cerr << "Error: " << server.error().text() << "\n";
        return 1;
    }
    platform::loopback::BridgeServer* shell = server->release();

    app->startup(*shell);
    std::cout << shell->pageURL() << std::endl;

    std::thread([shell] {
        os::waitForStopRequest();
        shell->quit();
    }).detach();

    shell->waitForQuit();
    app->shutdown(*shell);
    desktop::endProcess(0);
}
