// quillfen-relay: runs a local relay until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "tools/relay/relay.hpp"

int main(int argc, char** argv) {
    using namespace quillfen::relay;
    auto parsed = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed) {
        std::fprintf(stderr, "quillfen-relay: %s\n", parsed.error().text().c_str());
        return 2;
    }
    if (parsed->Outcome == ParseOutcome::Help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }

    // Block the stop signals before any thread starts so that only sigwait
    // below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto relay = Relay::start(std::move(parsed->Opts), [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    if (!relay) {
        std::fprintf(stderr, "quillfen-relay: %s\n", relay.error().text().c_str());
        return 1;
    }
    int sig = 0;
    sigwait(&stopSignals, &sig);
    (*relay)->stop();
    return 0;
}
