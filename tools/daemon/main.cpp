// quillfen-daemon: the tunnel without a window.
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <thread>

#include "daemon/auth.hpp"
#include "daemon/config.hpp"
#include "daemon/util/rfc3339.hpp"
#include "daemon/credentials.hpp"
#include "daemon/os/console.hpp"
#include "daemon/os/stop_requests.hpp"
#include "daemon/supervisor.hpp"
#include "daemon/util/line_buffer.hpp"
#include "daemon/util/loop_defer.hpp"
#include "daemon/util/process_limits.hpp"
#include "tools/daemon/cli.hpp"
#include "tools/daemon/replay.hpp"
#include "tools/daemon/terminal_log.hpp"

#ifndef QUILLFEN_VERSION
#define QUILLFEN_VERSION "dev"
#endif

using namespace quillfen;
using namespace quillfen::daemoncli;

namespace {

// Prints every event as one JSON line. Events come from several tasks; lines
// never interleave. The lines of one turn of the run's loop leave together.
class LineEmitter : public daemon::Emitter {
public:
    explicit LineEmitter(LineBuffer& out) : out_(out) {}

    void Emit(const daemon::Event& ev) override {
        // A delivery's "received" line, with the webhook's headers and body
        // escaped, is written once the turn's work is done: its local
        // request goes out first.
        if (std::holds_alternative<daemon::event::Received>(ev)) {
            out_.addLater([held = ev](std::string& buf) { appendEventLine(buf, held); });
            return;
        }
        out_.add([&ev](std::string& buf) { appendEventLine(buf, ev); });
    }

private:
    LineBuffer& out_;
};

// Prints one readable line for each event a person follows, on a terminal.
class TerminalEmitter : public daemon::Emitter {
public:
    TerminalEmitter(LineBuffer& out, bool colour) : out_(out), colour_(colour) {}

    void Emit(const daemon::Event& ev) override {
        std::string line = terminalLine(ev, std::chrono::system_clock::now(), colour_);
        if (!line.empty()) out_.add(line);
    }

private:
    LineBuffer& out_;
    const bool colour_;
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
    StopSource stop;
    std::thread([&stop] {
        os::waitForStopRequest();
        stop.requestStop();
    }).detach();

    // Every line is written by the time Run returns: a few milliseconds after
    // the loop turn that added it (kOutputLineDelay), when the loop stops, and
    // before any line is printed on error.
    LineBuffer out(writeStandardOutput);
    LineEmitter jsonLines(out);
    TerminalEmitter readable(out, colourWanted(std::getenv("NO_COLOR")));
    daemon::Emitter& emitter = readableOutput(inv.json, os::standardOutputIsTerminal())
                                   ? static_cast<daemon::Emitter&>(readable)
                                   : static_cast<daemon::Emitter&>(jsonLines);
    daemon::RunHooks hooks;
    hooks.loop = [&out](boost::asio::io_context* io) { out.deferOn(deferOnLoop(io, kOutputLineDelay)); };
    Status result = daemon::Run(stop.token(), *creds, emitter, inv.config, std::move(hooks));
    out.flush();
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

// Who is signed in, to which server, and whether the access token is fresh.
int status() {
    auto creds = daemon::LoadCredentials();
    if (!creds) {
        std::printf("Not signed in. Run 'quillfen-daemon login --email EMAIL' to sign in.\n");
        return 1;
    }
    std::string who;
    if (auto payload = daemon::jwtPayload(creds->AccessToken)) (void)json::readString(*payload, "email", who);
    std::printf("Signed in as %s\n", who.empty() ? "(unknown e-mail address)" : who.c_str());
    std::printf("Server: %s\n", creds->ServerURL.empty() ? daemon::defaultServerURL : creds->ServerURL.c_str());
    auto expiry = rfc3339::parse(creds->ExpiresAt);
    auto now = std::chrono::system_clock::now();
    if (!expiry) {
        std::printf("Access token: expiry unknown; the next run refreshes it\n");
    } else if (*expiry - now > std::chrono::seconds(30)) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now);
        std::printf("Access token: fresh for %s (until %s)\n", humanDuration(left).c_str(), creds->ExpiresAt.c_str());
    } else {
        std::printf("Access token: expired or about to (%s); the next run refreshes it\n", creds->ExpiresAt.c_str());
    }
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
        case Command::Status: return status();
        case Command::Version: std::printf("%s\n", QUILLFEN_VERSION); return 0;
        case Command::Replay:
            return runReplay(inv->target, inv->files, inv->json, [](const std::string& line) {
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fputc('\n', stdout);
                std::fflush(stdout);
            });
    }
    return 2;
}
