#pragma once
// The record a tunnel run starts with.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/matcher.hpp"

namespace quillfen::daemon {

// The service's public API origin, used wherever no server URL is set.
inline constexpr const char* defaultServerURL = "https://api.quillfen.io";
// The local server that deliveries are replayed against unless the user
// names another.
inline constexpr const char* defaultLocalHost = "localhost";
inline constexpr int defaultLocalPort = 3000;

// The origin deliveries go to when no forwarding rule picks another:
// "http://HOST:PORT".
inline std::string localBaseURL(const std::string& host, int port) {
    return "http://" + host + ":" + std::to_string(port);
}

struct Config {
    std::string ServerURL;
    std::string Name;
    std::string Host;
    int Port = 0;
    std::string Endpoints;
    std::string Version;
    std::vector<LocalRule> LocalRules;
    bool ServiceMode = false;
    // How long a delivery waits for a local server that refuses the
    // connection (a development server restarting) before it fails;
    // zero: it fails at once.
    std::chrono::seconds LocalHold{0};
};

}  // namespace quillfen::daemon
