#pragma once
// The tunnel's entry point: prepares a run, checks the access token, then runs
// sessions one after another until cancelled — reconnecting with back-off
// after ordinary failures, refreshing the token once after an authentication
// failure, or waiting and reloading the stored credentials.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "daemon/config.hpp"
#include "daemon/credentials.hpp"
#include "daemon/events.hpp"
#include "daemon/run_context.hpp"
#include "daemon/session.hpp"
#include "daemon/util/stop.hpp"

namespace quillfen::daemon {

// One session: returns the error that ended it (a session always ends with one).
using SessionFn = std::function<boost::asio::awaitable<Error>(RunContext&, const SessionParams&, Credentials&,
                                                               const Config&, Emitter&)>;

// The collaborators of a run. Empty members take the product's own: the real
// session, token refresh, credentials file, clock and host name. Tests replace
// them to drive the run's sequences quickly.
struct RunHooks {
    SessionFn session;
    // Blocking; the run calls it off its loop so leftover tasks keep running.
    std::function<Status(Credentials&)> ensureFreshToken;
    std::function<Result<Credentials>()> loadCredentials;
    Sleeper sleep;
    std::function<std::string()> hostname;
    // Given the run's loop on the run's thread before the loop runs, and null
    // once it has stopped, before it goes: a caller whose Emitter puts work
    // off to the end of a loop turn (buffered output lines) queues it there.
    std::function<void(boost::asio::io_context*)> loop;
};

// The wait after the n-th ordinary failure in a row (n >= 1; a session that
// reached "connected" starts the count again): 1, 2, 4, ... 32 seconds,
// then 60 seconds for every later failure.
std::chrono::nanoseconds backoff(long long n);

// A session error counts as an authentication failure when its text holds
// "auth rejected" or "auth_failed".
bool isAuthError(const Error& err);

// Runs the tunnel on the calling thread until `stop` is requested (then it
// returns success, whatever it was doing) or authentication cannot be
// repaired with ServiceMode off. `creds` is the caller's record: refreshed
// tokens and a new daemon id are written into it.
Status Run(StopToken stop, Credentials& creds, Emitter& emitter, Config cfg, RunHooks hooks = {});

}  // namespace quillfen::daemon
