#pragma once
// One session of the tunnel: dial the service, authenticate, then serve its
// messages (deliveries, pings, notices) until the connection ends, and return
// the error that ended it. Reconnecting is the supervisor's job.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "daemon/config.hpp"
#include "daemon/credentials.hpp"
#include "daemon/events.hpp"
#include "daemon/run_context.hpp"
#include "daemon/util/error.hpp"

namespace quillfen::daemon {

// The time limits of a session; the defaults are the product's.
struct SessionLimits {
    std::chrono::nanoseconds dial = std::chrono::seconds(45);        // TCP, TLS and upgrade together
    std::chrono::nanoseconds authAnswer = std::chrono::seconds(10);  // after the auth message is written
    std::chrono::nanoseconds readDeadline = std::chrono::seconds(70);
    std::chrono::nanoseconds keepAlive = std::chrono::seconds(30);   // heartbeat + ping frame period
    std::chrono::nanoseconds pingWrite = std::chrono::seconds(10);   // write limit of the ping frame
    std::chrono::nanoseconds localExchange = std::chrono::seconds(30);  // one delivery's local request
    // How long a delivery waits for a local server that refused it
    // (DeliveryContext::hold); zero: not at all.
    std::chrono::nanoseconds localHold{0};
};

// What every session of a run shares, fixed when the run starts.
struct SessionParams {
    std::string tunnelURL;
    std::string localBaseURL;  // "http://host:port"
    std::string name;          // the client's name announced to the service
    SessionLimits limits;
    std::string caFile;        // extra trust for wss (tests); empty: the system's store
};

// Runs one session and returns the error that ended it; a session never ends
// without one. Reads AccessToken and DaemonID from `creds` at the start and
// writes a new DaemonID into it (and the credentials file) when the service
// assigns one.
boost::asio::awaitable<Error> connectAndServe(RunContext& ctx, const SessionParams& params, Credentials& creds,
                                              const Config& cfg, Emitter& emitter);

}  // namespace quillfen::daemon
