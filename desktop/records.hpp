#pragma once
// The desktop's records that travel to the page as JSON: the tunnel status,
// one account endpoint and one entry of the delivery history.
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/events.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::desktop {

// The result of App::Status, and the payload of "tunnel:connected" and
// "tunnel:stopped". Every key is always written.
struct TunnelStatus {
    bool LoggedIn = false;   // "loggedIn"
    bool Running = false;    // "running"
    bool Connected = false;  // "connected"
    std::string DaemonID;    // "daemonId"
    std::string Name;        // "name"
    std::string Host;        // "host"
    int64_t Port = 0;        // "port"
    std::string ServerURL;   // "serverUrl"
    std::string Email;       // "email"
    int64_t UptimeSec = 0;   // "uptimeSec"
    int64_t Delivered = 0;   // "delivered"
    std::string LastError;   // "lastError"

    bool operator==(const TunnelStatus&) const = default;
};

// One endpoint of the account, as ListEndpoints returns it.
struct EndpointInfo {
    std::string ID;        // "id"
    std::string Name;      // "name"
    std::string Slug;      // "slug"
    std::string PublicID;  // "publicId"

    bool operator==(const EndpointInfo&) const = default;
};

// One entry of the delivery history, and the payload of "tunnel:delivery".
// The members after "failed" are left out of the JSON form when empty.
struct Delivery {
    std::string ID;          // "id"
    std::string Method;      // "method"
    std::string Path;        // "path"
    int64_t StatusCode = 0;  // "statusCode"
    int64_t DurationMs = 0;  // "durationMs"
    std::string EventID;     // "eventId"
    std::string At;          // "at", local RFC 3339 time with whole seconds
    bool Failed = false;     // "failed"
    std::string Error;       // "error"
    std::string Source;      // "source"
    // "headers": the delivery's request headers, shared read-only with the
    // tunnel event they came from.
    std::shared_ptr<const daemon::HeaderTable> Headers;
    std::string Body;        // "body"
    std::string Endpoint;    // "endpoint"
    std::string EndpointID;  // "endpointId"
    std::string Rule;        // "rule"
    bool Transformed = false;  // "transformed"
};

json::value toJson(const TunnelStatus& s);
json::value toJson(const EndpointInfo& e);
json::value toJson(const Delivery& d);

}  // namespace quillfen::desktop
