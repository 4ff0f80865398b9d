#pragma once
// Test harness for the relay: an in-process relay with its event lines, a
// blocking HTTP client and a minimal blocking tunnel client, all on loopback.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"
#include "tools/relay/relay.hpp"

namespace quillfen::relaytest {

using namespace std::chrono_literals;

// The relay's event lines, parsed, in arrival order.
class LineLog {
public:
    relay::LineSink sink();
    // The first line (from the start) whose "event" is `event` and that
    // satisfies `pred`, waiting for it up to `timeout`.
    std::optional<json::object> waitFor(const std::string& event,
                                        const std::function<bool(const json::object&)>& pred = {},
                                        std::chrono::milliseconds timeout = 10s);
    size_t count(const std::string& event);
    // Waits until at least `n` lines of `event` satisfy `pred`; false on time-out.
    bool waitForCount(const std::string& event, size_t n, const std::function<bool(const json::object&)>& pred,
                      std::chrono::milliseconds timeout = 10s);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json::object> lines_;
};

// A relay running in this process; fails the test (throws) when it cannot start.
struct RunningRelay {
    explicit RunningRelay(relay::Options opts);
    std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
    std::unique_ptr<relay::Relay> relay;
    std::string url;
};

// Options with one account "dev@example.com":"s3cret" owning "payments" and
// "orders", and an account "ops@example.com":"hunter2" owning "alerts".
relay::Options standardOptions();

// A wall clock that tests move by hand.
struct ManualClock {
    std::shared_ptr<std::chrono::system_clock::time_point> now =
        std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
    relay::WallClock fn() const {
        auto p = now;
        return [p] { return *p; };
    }
    void advance(std::chrono::seconds s) { *now += s; }
};

struct HttpReply {
    int Status = 0;
    std::map<std::string, std::string> Headers;  // names in lower case
    std::string Body;
};

// One request on a fresh connection; throws on a transport failure.
HttpReply httpRequest(const std::string& baseURL, const std::string& method, const std::string& target,
                      const std::string& body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

struct Tokens {
    std::string Access, Refresh, ExpiresAt;
};
// Signs in and returns the tokens; throws when the answer is not 200.
Tokens login(const std::string& baseURL, const std::string& email, const std::string& password);

// The payload of a JSON Web Token.
json::object jwtPayload(const std::string& token);

// A bare tunnel client: it connects, sends and reads messages, and nothing
// else happens unless the test does it. Reads answer ping frames with pongs.
class TunnelClient {
public:
    static Result<std::unique_ptr<TunnelClient>> connect(
        const std::string& baseURL, const std::string& target = "/v1/tunnel/connect",
        const std::vector<std::pair<std::string, std::string>>& headers = {});
    ~TunnelClient();

    Status send(const std::string& text);
    Status sendAuth(const std::string& token, const std::string& daemonId = {});
    // The next data message. Errors: "timeout", or the read's failure text
    // (for a close frame: "closed: <code> <reason>").
    Result<std::string> read(std::chrono::milliseconds timeout = 10s);
    // Reads until a message of `type` arrives; others are skipped.
    Result<json::object> readType(const std::string& type, std::chrono::milliseconds timeout = 10s);
    // Sends "auth" and reads "auth_ok"; remembers the session key.
    Result<json::object> authenticate(const std::string& token, const std::string& daemonId = {});
    const std::string& sessionKey() const { return key_; }
    // Ping and pong control frames received so far (counted during reads).
    int pingFrames() const;
    int pongFrames() const;
    Status sendPingFrame();
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::string key_;
};

}  // namespace quillfen::relaytest
