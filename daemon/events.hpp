#pragma once
// What the tunnel reports: every happening is an Event handed to an Emitter
// supplied by the caller. The tunnel writes no log and shows nothing itself.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/util/error.hpp"

namespace quillfen::daemon {

using EventKind = std::string;

namespace kind {
inline constexpr const char* Connected = "connected";
inline constexpr const char* Disconnected = "disconnected";
inline constexpr const char* AuthRefreshing = "auth_refreshing";
inline constexpr const char* AuthRefreshed = "auth_refreshed";
inline constexpr const char* AuthExpired = "auth_expired";
inline constexpr const char* Info = "info";
inline constexpr const char* Received = "received";
inline constexpr const char* Delivered = "delivered";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Security = "security";
inline constexpr const char* ServerError = "server_error";
inline constexpr const char* Error = "error";
inline constexpr const char* Ping = "ping";
// A delivery began to wait for its local server, which refused the
// connection ("Waiting for localhost:3000"; Path: the target, "localhost:3000"),
// and stopped waiting (Path: the target).
inline constexpr const char* Waiting = "waiting";
inline constexpr const char* WaitingOver = "waiting_over";
}  // namespace kind

using HeaderTable = std::map<std::string, std::string>;

struct Event {
    EventKind Kind;
    std::string Name;
    std::string DaemonID;
    std::string Secure;  // session key fingerprint, empty when unsigned
    std::string Method;
    std::string Path;  // in "server_error": the error's code
    std::string EventID;
    int64_t StatusCode = 0;
    int64_t DurationMs = 0;
    std::string EndpointID;
    std::string EndpointName;
    std::string RuleName;
    bool Transformed = false;
    // The header table decoded from the delivery message; shared read-only
    // with every receiver, never changed after the event is built.
    std::shared_ptr<const HeaderTable> Headers;
    std::string Body;
    // "delivered" and "failed": the whole request body when Body had to be
    // cut (at most kReplayBodyLimit bytes, else null), so that a receiver
    // keeping a history can send the request again unchanged.
    std::shared_ptr<const std::string> WholeBody;
    // "delivered": the local server's answer as it goes back to the service:
    // its header table, its body (at most kResponseBodyLimit bytes) and
    // whether the body went on beyond that.
    std::shared_ptr<const HeaderTable> ResponseHeaders;
    std::string ResponseBody;
    bool ResponseBodyTruncated = false;
    std::optional<quillfen::Error> Err;
    std::string Message;
    std::chrono::nanoseconds RetryIn{0};
};

// Receives the tunnel's events. Called from several tasks at once; the
// calling task waits until Emit returns.
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void Emit(Event ev) = 0;
};

}  // namespace quillfen::daemon
