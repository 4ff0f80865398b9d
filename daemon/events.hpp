#pragma once
// What the tunnel reports: every happening is an Event handed to an Emitter
// supplied by the caller. The tunnel writes no log and shows nothing itself.
//
// An Event is one of the kinds below, each with the fields it carries and its
// name on the wire (`kind`, the "kind" of a JSON line). Receivers take an
// event apart with std::visit and one handler per kind, never a catch-all, so
// a new kind does not compile until every receiver handles it; and they take
// a kind apart by structured binding (`auto& [a, b] = e`), so a new field
// does not compile until every receiver has decided about it.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "daemon/util/error.hpp"

namespace quillfen::daemon {

using HeaderTable = std::map<std::string, std::string>;

namespace event {

// The session was accepted by the service.
struct Connected {
    static constexpr std::string_view kind = "connected";
    std::string Name;
    std::string DaemonID;
    std::string Secure;  // session key fingerprint, empty when unsigned
};

// The session ended; the next attempt follows after RetryIn.
struct Disconnected {
    static constexpr std::string_view kind = "disconnected";
    std::optional<quillfen::Error> Err;
    std::chrono::nanoseconds RetryIn{0};
};

struct AuthRefreshing {
    static constexpr std::string_view kind = "auth_refreshing";
};

struct AuthRefreshed {
    static constexpr std::string_view kind = "auth_refreshed";
};

// The service no longer accepts the credentials; the run ends.
struct AuthExpired {
    static constexpr std::string_view kind = "auth_expired";
    std::string Message;
};

struct Info {
    static constexpr std::string_view kind = "info";
    std::string Message;
};

// A "ping" of the service was answered.
struct Ping {
    static constexpr std::string_view kind = "ping";
    std::string Message;  // the ping id's first eight characters
};

// A message with a bad signature or a replayed nonce was dropped.
struct Security {
    static constexpr std::string_view kind = "security";
    std::string Message;
};

// Something of our own went wrong (an answer could not be sent, a message
// could not be read); the session goes on.
struct Error {
    static constexpr std::string_view kind = "error";
    std::string Message;
};

// The service sent an "error" message.
struct ServerError {
    static constexpr std::string_view kind = "server_error";
    std::string Code;
    std::string Message;
};

// The webhook request of one delivery, as every event of the delivery
// carries it.
struct DeliveryRequest {
    std::string Method;
    std::string Path;
    std::string EventID;
    std::string EndpointID;
    std::string EndpointName;
    std::string RuleName;
    bool Transformed = false;
    // The header table decoded from the delivery message; shared read-only
    // with every receiver, never changed after the event is built.
    std::shared_ptr<const HeaderTable> Headers;
    std::string Body;  // cut to kBodyTextLimit bytes with a mark
};

// A delivery arrived and goes to the local server.
struct Received {
    static constexpr std::string_view kind = "received";
    DeliveryRequest Request;
};

// The local server answered a delivery.
struct Delivered {
    static constexpr std::string_view kind = "delivered";
    DeliveryRequest Request;
    int64_t StatusCode = 0;
    int64_t DurationMs = 0;
    // The whole request body when Request.Body had to be cut (at most
    // kReplayBodyLimit bytes, else null), so that a receiver keeping a
    // history can send the request again unchanged.
    std::shared_ptr<const std::string> WholeBody;
    // The local server's answer as it goes back to the service: its header
    // table, its body (at most kResponseBodyLimit bytes) and whether the body
    // went on beyond that.
    std::shared_ptr<const HeaderTable> ResponseHeaders;
    std::string ResponseBody;
    bool ResponseBodyTruncated = false;
};

// A delivery got no answer from the local server.
struct Failed {
    static constexpr std::string_view kind = "failed";
    DeliveryRequest Request;
    int64_t DurationMs = 0;
    std::shared_ptr<const std::string> WholeBody;  // as in Delivered
    quillfen::Error Err;
};

// A delivery began to wait for its local server, which refused the
// connection (a development server restarting); Target: its host and port,
// "localhost:3000"; Message: "Waiting for localhost:3000".
struct Waiting {
    static constexpr std::string_view kind = "waiting";
    std::string Target;
    std::string Message;
};

// A delivery stopped waiting for its local server (it connected, or the
// hold ended); Target as in Waiting.
struct WaitingOver {
    static constexpr std::string_view kind = "waiting_over";
    std::string Target;
    std::string Message;
};

}  // namespace event

using Event = std::variant<event::Connected, event::Disconnected, event::AuthRefreshing, event::AuthRefreshed,
                           event::AuthExpired, event::Info, event::Ping, event::Security, event::Error,
                           event::ServerError, event::Received, event::Delivered, event::Failed, event::Waiting,
                           event::WaitingOver>;

// The event's name on the wire ("connected", "server_error", ...).
inline std::string_view kindOf(const Event& ev) {
    return std::visit([](const auto& e) { return std::remove_cvref_t<decltype(e)>::kind; }, ev);
}

// One handler per kind for std::visit: overloaded{[](const event::Info&) {...}, ...}.
template <class... Handlers>
struct overloaded : Handlers... {
    using Handlers::operator()...;
};

// For a handler shared by a few kinds, named one by one:
// [](const OneOf<event::Info, event::Ping> auto& e) {...}.
template <class T, class... Kinds>
concept OneOf = (std::same_as<T, Kinds> || ...);

// Receives the tunnel's events. Called from several tasks at once; the
// calling task waits until Emit returns. The event is lent for the call: a
// receiver copies what it keeps (the header tables are shared, read-only).
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void Emit(const Event& ev) = 0;
};

}  // namespace quillfen::daemon
