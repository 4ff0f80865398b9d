#pragma once
// The relay's settings and the command line that sets them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon/util/error.hpp"

namespace quillfen::relay {

// The wall clock the relay reads for token expiry and signature time windows;
// tests hand in one they can move.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct UserSpec {
    std::string Email;
    std::string Password;
};

struct EndpointSpec {
    std::string Slug;
    std::string OwnerEmail;  // empty: the first account
};

struct Options {
    std::string ListenHost = "127.0.0.1";
    uint16_t ListenPort = 8787;
    std::vector<UserSpec> Users;
    std::vector<EndpointSpec> Endpoints;
    std::chrono::seconds TokenTTL{3600};
    std::chrono::seconds PingInterval{25};
    std::chrono::seconds ResponseTimeout{35};
    // A tunnel that has sent nothing (no message, no pong) for this long is closed.
    std::chrono::seconds IdleTimeout{75};
    // The longest time a new tunnel may take to send its "auth" message.
    std::chrono::seconds AuthTimeout{10};
    bool Unsigned = false;
    std::string TLSCertFile;
    std::string TLSKeyFile;
    // Where the signing key, refresh tokens and daemon ids are kept across
    // restarts; empty: nothing is kept.
    std::string StateFile;
    WallClock Clock;  // empty: the system clock
};

enum class ParseOutcome { Run, Help };

struct ParsedArgs {
    ParseOutcome Outcome = ParseOutcome::Run;
    Options Opts;
};

// Reads the command line (without the program name). Every option takes its
// value as the next argument or after "=". Errors name the option at fault.
Result<ParsedArgs> parseArgs(const std::vector<std::string>& args);

// The text printed by --help.
std::string usage();

}  // namespace quillfen::relay
