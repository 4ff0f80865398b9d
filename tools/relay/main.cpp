// quillfen-relay: runs a local relay until SIGINT or SIGTERM (Ctrl-C on Windows).
#include <cstdio>

#include "daemon/os/console.hpp"
#include "daemon/os/stop_requests.hpp"
#include "daemon/util/line_buffer.hpp"
#include "daemon/util/loop_defer.hpp"
#include "tools/relay/relay.hpp"

int main(int argc, char** argv) {
    using namespace quillfen::relay;
    quillfen::os::writeStandardStreamsAsIs();
    auto parsed = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed) {
        std::fprintf(stderr, "quillfen-relay: %s\n", parsed.error().text().c_str());
        return 2;
    }
    if (parsed->Outcome == ParseOutcome::Help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }

    // Before any thread starts, so that only the wait below receives them.
    quillfen::os::holdStopRequests();

    // Event lines leave a few milliseconds after the turn of the relay's loop
    // that added them (kOutputLineDelay), all lines of that time in one
    // write, and whatever is left when it stops.
    quillfen::LineBuffer out(quillfen::writeStandardOutput);
    auto relay = Relay::start(
        std::move(parsed->Opts), [&out](std::string_view line) { out.add(line); },
        [&out](boost::asio::io_context* io) { out.deferOn(quillfen::deferOnLoop(io, quillfen::kOutputLineDelay)); });
    if (!relay) {
        std::fprintf(stderr, "quillfen-relay: %s\n", relay.error().text().c_str());
        return 1;
    }
    quillfen::os::waitForStopRequest();
    (*relay)->stop();
    return 0;
}
