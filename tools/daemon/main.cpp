// quillfen-daemon: the tunnel without a window.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "daemon/auth.hpp"
#include "daemon/credentials.hpp"
#include "daemon/os/console.hpp"
#include "daemon/os/stop_requests.hpp"
#include "daemon/supervisor.hpp"
#include "daemon/util/process_limits.hpp"
#include "tools/daemon/cli.hpp"

#ifndef QUILLFEN_VERSION
#define QUILLFEN_VERSION "dev"
#endif

using namespace quillfen;
using namespace quillfen::daemoncli;

namespace {

// Prints every event as one JSON line, flushed at once; events come from
// several tasks, lines never interleave.
class LineEmitter : public daemon::Emitter {
public:
    void Emit(daemon::Event ev) override {
        std::string line = eventLine(ev);
        line += '\n';
        std::lock_guard lock(mu_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mu_;
};

int runTunnel(Invocation& inv) {
    raiseOpenFileLimit();
    if (!inv.rulesFile.empty()) {
        auto rules = loadRulesFile(inv.rulesFile);
        if (!rules) {
            std::fprintf(stderr, "quillfen-daemon: %s\n", rules.error().text().c_str());
            return 2;
        }
        inv.config.LocalRules = std::move(*rules);
    }
    auto creds = daemon::LoadCredentials();
    if (!creds) {
        std::fprintf(stderr, "quillfen-daemon: not logged in; run 'quillfen-daemon login' first: %s\n",
                     creds.error().text().c_str());
        return 1;
    }

    // SIGINT/SIGTERM (Ctrl-C/Ctrl-Break on Windows) end the run cleanly.
    std::stop_source stop;
    std::thread([&stop] {
        os::waitForStopRequest();
        stop.request_stop();
    }).detach();

    LineEmitter emitter;
    Status result = daemon::Run(stop.get_token(), *creds, emitter, inv.config);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().text().c_str());
        return 1;
    }
    return 0;
}

int login(const Invocation& inv) {
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    auto creds = daemon::Login(inv.server, inv.email, password);
    if (!creds) {
        std::fprintf(stderr, "%s\n", creds.error().text().c_str());
        return 1;
    }
    std::string who = inv.email;
    if (auto payload = daemon::jwtPayload(creds->AccessToken)) {
        std::string claim;
        if (json::readString(*payload, "email", claim) && !claim.empty()) who = claim;
    }
    std::printf("Signed in as %s at %s\n", who.c_str(), creds->ServerURL.c_str());
    return 0;
}

int logout() {
    if (auto s = daemon::DeleteCredentials(); !s) {
        std::fprintf(stderr, "%s\n", s.error().text().c_str());
        return 1;
    }
    std::printf("Signed out.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    os::holdStopRequests();
    os::writeStandardStreamsAsIs();
    auto inv = parseArgs(std::vector<std::string>(argv + 1, argv + argc), QUILLFEN_VERSION);
    if (!inv) {
        std::fprintf(stderr, "quillfen-daemon: %s\n\n%s", inv.error().text.c_str(), usage().c_str());
        return 2;
    }
    switch (inv->command) {
        case Command::Help: std::fputs(usage().c_str(), stdout); return 0;
        case Command::Run: return runTunnel(*inv);
        case Command::Login: return login(*inv);
        case Command::Logout: return logout();
    }
    return 2;
}
