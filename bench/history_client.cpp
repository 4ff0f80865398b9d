// The desktop application's tunnel for bench/history.sh: one App with the
// real tunnel, signed in to a relay and forwarding to 127.0.0.1:PORT, with
// the history on disk (--store on, the database under HOME) or without it
// (--store off). Prints "connected" once the tunnel is up, runs until its
// standard input closes, then writes what is queued and prints how many
// deliveries the history holds.
//   history_client --server URL --email E --password P --port N --store on|off
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "daemon/util/files.hpp"
#include "desktop/app.hpp"

using namespace quillfen;

int main(int argc, char** argv) {
    std::string server, email, password, store = "on";
    int64_t port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--server") server = v;
        else if (k == "--email") email = v;
        else if (k == "--password") password = v;
        else if (k == "--port") port = std::stoll(v);
        else if (k == "--store") store = v;
    }
    std::unique_ptr<desktop::HistoryStore> history;
    if (store == "on") {
        history = std::make_unique<desktop::HistoryStore>(
            desktop::HistoryStore::Options{.path = files::join({files::homeDir(), "history.db"})});
        if (!history->usable()) {
            std::fprintf(stderr, "history_client: %s\n", history->state().Reason.c_str());
            return 1;
        }
    }
    desktop::DesktopConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = port;
    cfg.ServerURL = server;
    desktop::AppDeps deps;
    deps.runTunnel = desktop::realTunnelRunner();
    deps.history = history.get();
    desktop::App app("bench", cfg, std::move(deps));
    if (auto s = app.Login(email, password); !s) {
        std::fprintf(stderr, "history_client: %s\n", s.error().text().c_str());
        return 1;
    }
    if (auto s = app.StartTunnel(); !s) {
        std::fprintf(stderr, "history_client: %s\n", s.error().text().c_str());
        return 1;
    }
    while (!app.Status().Connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("connected\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    app.StopTunnel();
    if (history) {
        history->flush();
        std::printf("stored %lld\n", static_cast<long long>(history->state().Count));
    }
    std::fflush(stdout);
    desktop::endProcess(0);
}
