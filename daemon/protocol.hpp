#pragma once
// The tunnel's wire formats: the WebSocket URL, the four handshake headers,
// and every JSON message in either direction, with encoders and decoders for
// both the client (the tunnel session) and the service side (the relay).
//
// Framing: every message is one JSON object in one WebSocket data message.
// Messages we write are text frames holding the object followed by one line
// feed ("\n"); incoming data messages (text or binary) are read as JSON.
//
// Decoding rules for every parse* function: the input must be exactly one
// JSON object (surrounding white space allowed); keys match without regard to
// case (the last of several matching keys wins); unknown keys are ignored; an
// absent key or null leaves the field empty; a value of the wrong JSON type is
// an error (an integer field rejects fractions, exponents and quoted numbers).
//
// Encoding rules: `authMessage` and `SystemInfo` keep their documented member
// order. The other client messages (heartbeat, ping response, delivery
// response) are tables: build them as json::object, sign them if the session
// has a key, then write them with `encodeTable`, which puts the
// top-level keys in ascending byte order. Strings are written with the
// product's JSON escaping: invalid UTF-8 becomes U+FFFD.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/events.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemon {

// ---------------------------------------------------------------------------
// Build platform: the operating system and processor architecture this binary
// was compiled for, in the service's vocabulary ("windows"/"amd64",
// "linux"/"amd64", ...). Decided at compile time.

#if defined(_WIN32)
#define QUILLFEN_BUILD_OS "windows"
#elif defined(__APPLE__)
#define QUILLFEN_BUILD_OS "darwin"
#elif defined(__linux__)
#define QUILLFEN_BUILD_OS "linux"
#else
#define QUILLFEN_BUILD_OS "unknown"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define QUILLFEN_BUILD_ARCH "amd64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define QUILLFEN_BUILD_ARCH "arm64"
#elif defined(__i386__) || defined(_M_IX86)
#define QUILLFEN_BUILD_ARCH "386"
#else
#define QUILLFEN_BUILD_ARCH "unknown"
#endif

inline constexpr std::string_view kBuildOS = QUILLFEN_BUILD_OS;
inline constexpr std::string_view kBuildArch = QUILLFEN_BUILD_ARCH;
// "<os>/<arch>", the value of the "X-Daemon-Os" handshake header.
inline constexpr std::string_view kBuildPlatform = QUILLFEN_BUILD_OS "/" QUILLFEN_BUILD_ARCH;

// ---------------------------------------------------------------------------
// Tunnel URL.

// The path of the tunnel's WebSocket endpoint.
inline constexpr std::string_view kTunnelPath = "/v1/tunnel/connect";

// The tunnel URL for a server URL (an API origin such as "https://host") and
// the endpoints filter (`Config::Endpoints`):
// - the scheme "http" becomes "ws"; "https" and every other scheme, an empty
//   one included, become "wss" (schemes compare without regard to case);
// - the path is replaced by "/v1/tunnel/connect";
// - with non-empty `endpoints` the query parameter "endpoints" is set to
//   exactly that text (replacing earlier values) and the whole query is
//   re-encoded in form encoding (blank as "+", everything but A-Z a-z 0-9
//   "-" "_" "." "~" as upper-case %XX) with the parameters sorted by name;
//   pairs with an empty name or a ";" in the name are dropped. An empty
//   `endpoints` leaves the query as it was;
// - user information, host, port and fragment stay. A URL without an
//   authority (a bare host name such as "example.com" reads as a path) gets
//   an empty one: "wss:///v1/tunnel/connect".
// A text that does not parse as a URL reference gives
// "parse server URL: <parser's text>".
Result<std::string> buildWSURL(std::string_view serverURL, std::string_view endpoints);

// ---------------------------------------------------------------------------
// Handshake headers: the WebSocket opening request carries exactly these four
// besides the protocol's own (no subprotocol, no Authorization), written in
// canonical HTTP capitalisation.

inline constexpr std::string_view kHeaderDaemonName = "X-Daemon-Name";
inline constexpr std::string_view kHeaderDaemonHostname = "X-Daemon-Hostname";
inline constexpr std::string_view kHeaderDaemonOS = "X-Daemon-Os";
inline constexpr std::string_view kHeaderDaemonVersion = "X-Daemon-Version";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The four headers in the order above: the client's name, the machine's host
// name (empty when unknown), `kBuildPlatform` and the client's version.
HeaderList handshakeHeaders(std::string_view name, std::string_view hostname, std::string_view version);

// ---------------------------------------------------------------------------
// Message types.

namespace msg {
inline constexpr std::string_view Auth = "auth";
inline constexpr std::string_view AuthOK = "auth_ok";
inline constexpr std::string_view Error = "error";
inline constexpr std::string_view Deliver = "deliver";
inline constexpr std::string_view Ping = "ping";
inline constexpr std::string_view Heartbeat = "heartbeat";
inline constexpr std::string_view PingResp = "ping_resp";
inline constexpr std::string_view DeliverResp = "deliver_resp";
}  // namespace msg

// ---------------------------------------------------------------------------
// Host inventory: the "system_info" member of "auth" and "ping_resp".
// Collected afresh by CollectSystemInfo for every message that carries it.

struct SystemInfo {
    std::string Hostname;          // "hostname"
    std::string OS;                // "os"
    std::string Arch;              // "arch"
    int64_t CPUCount = 0;          // "cpu_count"
    int64_t TotalMemoryMB = 0;     // "total_memory_mb"
    std::string ToolchainVersion;  // "go_version"
    int64_t PID = 0;               // "pid"
    // "ip_addresses": written as null (not []) when empty.
    std::vector<std::string> IPAddresses;
    int64_t UptimeSec = 0;    // "uptime_sec"
    bool InContainer = false;  // "in_container"
    std::string ContainerID;   // "container_id": left out when empty
    std::string Username;      // "username"

    bool operator==(const SystemInfo&) const = default;
};

// The object with the members in the order listed above.
json::object toJson(const SystemInfo& info);
Result<SystemInfo> systemInfoFromJson(const json::value& v);

// ---------------------------------------------------------------------------
// Service to client.

// The first reading of every incoming message, used only to dispatch.
struct baseMessage {
    std::string Type;
};

// "auth_ok": the handshake was accepted. An absent or empty SessionKey
// (standard Base64 with padding) means the session is unsigned.
struct authOKMessage {
    std::string Type;
    std::string DaemonID;    // "daemon_id"
    std::string SessionKey;  // "session_key", left out when empty on encoding
};

// "error": during the handshake the refusal, later a notice.
struct errorMessage {
    std::string Type;
    std::string Code;
    std::string Message;
};

// "deliver": one webhook to replay. `Body` is the body in standard Base64 or
// the body text itself (the delivery task tries Base64 first); `URL` is read
// only for its path when `Path` is empty. The envelope keys "nonce", "ts" and
// "sig" are read only by the signature check and are not kept here.
struct deliverPayload {
    std::string Type;
    std::string DeliveryID;    // "delivery_id"
    std::string EventID;       // "event_id"
    std::string EndpointID;    // "endpoint_id"
    std::string EndpointName;  // "endpoint_name"
    std::string RuleName;      // "rule_name"
    bool Transformed = false;  // "transformed"
    std::string Method;        // "method"
    std::string URL;           // "url"
    std::string Path;          // "path"
    HeaderTable Headers;       // "headers": object of string values
    std::string Body;          // "body"

    bool operator==(const deliverPayload&) const = default;
};

// "ping": asks for a "ping_resp" echoing PingID.
struct pingMessage {
    std::string Type;
    std::string PingID;  // "ping_id"
};

// Parses the raw bytes of one incoming message as a JSON object. Use it once
// and hand the object to the overloads below to avoid parsing large
// deliveries several times.
Result<json::object> parseMessageObject(std::string_view raw);

Result<baseMessage> parseBaseMessage(const json::object& o);
Result<baseMessage> parseBaseMessage(std::string_view raw);
Result<authOKMessage> parseAuthOKMessage(const json::object& o);
Result<authOKMessage> parseAuthOKMessage(std::string_view raw);
Result<errorMessage> parseErrorMessage(const json::object& o);
Result<errorMessage> parseErrorMessage(std::string_view raw);
Result<deliverPayload> parseDeliverPayload(const json::object& o);
Result<deliverPayload> parseDeliverPayload(std::string_view raw);
Result<pingMessage> parsePingMessage(const json::object& o);
Result<pingMessage> parsePingMessage(std::string_view raw);

// Encoders for the service side (the relay). The "type" member is written as
// the record's Type, or the message's own type when Type is empty. Sign the
// result if needed, then write it with `encodeTable`.
json::object toJson(const authOKMessage& m);
json::object toJson(const errorMessage& m);
json::object toJson(const deliverPayload& m);
json::object pingTable(std::string_view pingID);

// ---------------------------------------------------------------------------
// Client to service.

// "auth": the first message of a session, never signed. Written with its keys
// in the order "type", "token", "daemon_id" (left out when empty),
// "system_info".
struct authMessage {
    std::string Type{msg::Auth};
    std::string Token;
    std::string DaemonID;
    SystemInfo Info;  // "system_info"
};

std::string encodeAuthMessage(const authMessage& m);
// Service side: reads "type", "token", "daemon_id" and "system_info".
Result<authMessage> parseAuthMessage(const json::object& o);
Result<authMessage> parseAuthMessage(std::string_view raw);

// {"type": "heartbeat"}.
json::object heartbeatTable();

// {"type": "ping_resp", "ping_id": id, "system_info": info}.
json::object pingResponseTable(std::string_view pingID, const SystemInfo& info);

// A delivery response. `Headers` is null on the wire when absent (a failed
// or unbuildable local request); `Error` is left out when empty.
struct deliverResponse {
    std::string DeliveryID;              // "delivery_id"
    int64_t StatusCode = 0;              // "status_code"
    std::optional<HeaderTable> Headers;  // "headers": object or null
    std::string Body;                    // "body"
    int64_t DurationMs = 0;              // "duration_ms"
    std::string Error;                   // "error"

    bool operator==(const deliverResponse&) const = default;
};

// {"type": "deliver_resp", "delivery_id", "status_code", "headers", "body",
// "duration_ms"[, "error"]}; header tables are written with sorted keys.
json::object deliverResponseTable(const deliverResponse& r);
// Service side. "headers" null or absent gives no table.
Result<deliverResponse> parseDeliverResponse(const json::object& o);
Result<deliverResponse> parseDeliverResponse(std::string_view raw);

// Service side: a "ping_resp" read back.
struct pingResponse {
    std::string PingID;
    SystemInfo Info;
};
Result<pingResponse> parsePingResponse(const json::object& o);
Result<pingResponse> parsePingResponse(std::string_view raw);

// Writes a table compactly with its top-level keys in ascending byte order
// (nested values keep their own order), followed by one line feed.
std::string encodeTable(const json::object& table);

}  // namespace quillfen::daemon
