#pragma once
// The desktop's records that travel to the page as JSON: the tunnel status,
// one account endpoint and one entry of the delivery history.
#include <cstdint>
#include <memory>
#include <optional>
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
    // "waiting": "Waiting for localhost:3000" while deliveries wait for a
    // local server that refused them; else empty.
    std::string Waiting;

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

// What the local server answered to one delivery, kept with its history
// entry: "status", "headers", "body" (at most 65,536 bytes, as returned to the
// service), "bodyTruncated" (the answer's body went on beyond that) and
// "error" (the failure's text when there was no answer). Every key is written.
struct LocalAnswer {
    int64_t Status = 0;
    std::shared_ptr<const daemon::HeaderTable> Headers;
    std::string Body;
    bool BodyTruncated = false;
    std::string Error;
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
    // "response": the local answer, for entries made from "delivered" and
    // "failed" events.
    std::optional<LocalAnswer> Response;
    // "replayOf": for an entry made by sending a history entry again, that
    // entry's id.
    std::string ReplayOf;
    // "signature": the verdict on the provider's signature ("signature
    // valid", "wrong signature", "timestamp too old", "no signature",
    // "malformed signature header") when its endpoint has a signing setup.
    std::string Signature;
    // "edited": a replay whose request was changed in the editor;
    // "resigned": a replay signed afresh.
    bool Edited = false;
    bool Resigned = false;

    // Kept for sending the request again, not part of the JSON form: the path
    // the request went to (before any "X-Quillfen-Path" display override)
    // and, when Body was cut, the whole body.
    std::string RequestPath;
    std::shared_ptr<const std::string> WholeBody;
};

json::value toJson(const TunnelStatus& s);
json::value toJson(const EndpointInfo& e);
json::value toJson(const Delivery& d);
json::value toJson(const LocalAnswer& a);

}  // namespace quillfen::desktop
