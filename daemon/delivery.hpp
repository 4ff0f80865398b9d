#pragma once
// Delivery forwarding: each "deliver" message the session accepts becomes one
// delivery task that replays the webhook as an HTTP request against a server
// on the user's machine, reports what happened through the Emitter, and sends
// the local answer back to the service as one "deliver_resp" message.
//
// A delivery task is a coroutine on the run's io_context that the session
// starts and does not await. It holds shared ownership of everything it uses
// (the writer, and through it the connection; the rules; the session key), so
// it may outlive its session: its response write then fails and yields the
// "error" event. If the io_context itself goes away first, the task is
// destroyed without being resumed (the HTTP client never completes into a
// finished run) and reports nothing.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/events.hpp"
#include "daemon/matcher.hpp"
#include "daemon/net/http_client.hpp"
#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "daemon/util/error.hpp"

namespace quillfen::daemon {

// Body bytes shown in events and searched by rules; longer bodies are cut and
// marked.
inline constexpr std::size_t kBodyTextLimit = 16384;
// The mark after a cut body text: U+2026 then "(truncated)".
inline constexpr std::string_view kTruncatedMark = "\xE2\x80\xA6(truncated)";
// Bytes of the local answer's body returned to the service, cut without a mark.
inline constexpr std::size_t kResponseBodyLimit = 65536;
// Request bodies longer than the body text are handed along whole in events
// up to this size (event::Delivered::WholeBody).
inline constexpr std::size_t kReplayBodyLimit = 1 << 20;

// Writes one JSON text message on the session's connection. Writes of all
// tasks are serialised by the connection; the result is this write's own.
using MessageWriter = std::function<boost::asio::awaitable<Status>(std::string text)>;

// What every delivery task of one session shares, read-only.
struct DeliveryContext {
    MessageWriter write;
    std::string localBaseURL;  // "http://host:port"
    std::vector<LocalRule> rules;
    std::string sessionKey;    // empty: responses go out unsigned
    Emitter* emitter = nullptr;
    // The whole local exchange: connecting, sending, redirects, the answer's body.
    std::chrono::nanoseconds localExchange = std::chrono::seconds(30);
    // The HTTP client for the local requests; null: the client of the
    // delivery task's own io_context (net::HttpClient::of), so that a delivery
    // stays on the run's thread from the "deliver" read to its answer.
    net::HttpClient* http = nullptr;
    UnixClock clock = systemUnixSeconds;  // "ts" of signed responses
    // How long a delivery whose local server refuses the connection waits
    // for it to come back (net::HttpRequest::hold), within localExchange;
    // zero: a refusal fails at once. While it waits, "waiting" and then
    // "waiting_over" are emitted.
    std::chrono::nanoseconds hold{0};
};

// The values worked out from one delivery before anything is sent.
struct DeliveryPlan {
    std::string method;    // "POST" when the delivery names none
    std::string path;      // "path", else the path of "url", else "/"
    std::string body;      // the whole body bytes (Base64-decoded when it decodes)
    std::string bodyText;  // body cut for events and rules
    DeliveryView view;
    std::string targetURL;  // the chosen base followed directly by the path
    std::string targetBase;  // the chosen base
};

// The body text of `body`: the bytes themselves up to kBodyTextLimit of them,
// otherwise the first kBodyTextLimit bytes (cut on a byte) and kTruncatedMark.
std::string deliveryBodyText(std::string_view body);

// The path of a delivery: its "path"; when empty and "url" is not, the
// (decoded) path of "url" without its query, or nothing when "url" does not
// parse; "/" when still empty.
std::string deliveryPath(const deliverPayload& d);

// Method, path, body, view and target of a delivery, choosing the target
// among `rules` (SelectForwardTarget) with `localBaseURL` as the default.
DeliveryPlan planDelivery(const deliverPayload& d, const std::string& localBaseURL,
                          const std::vector<LocalRule>& rules);

// The local HTTP request for a plan, or why it cannot be built:
// - the method must be an HTTP token, the target an absolute http URL with a
//   host ("invalid method ...", "invalid URL ...");
// - the path must not move the request to another host than the chosen base
//   names (a path such as "@evil.example/x" joined to "http://localhost:3000"
//   would make "localhost:3000" user information): "invalid URL ...: the path
//   ... leaves the target host ...";
// - every header is set under its canonical name with its one value; names
//   must be tokens and values free of CR, LF and NUL ("invalid header field
//   name ...", "invalid header field value for ..."). Host, Content-Length,
//   Transfer-Encoding and Trailer are not forwarded; when two names differ
//   only in case, one of them wins.
// The request carries the whole body, `limit` as its time-out, at most
// kResponseBodyLimit bytes of the answer's body and up to 10 redirects.
Result<net::HttpRequest> buildLocalRequest(const DeliveryPlan& plan, const HeaderTable& headers,
                                           std::chrono::nanoseconds limit);

// The response header table: every header name of the answer in canonical
// capitalisation with its first value.
HeaderTable responseHeaderTable(const net::Headers& headers);

// "Waiting for " and the target's host and port ("localhost:3000"), the text
// shown while deliveries wait for a local server that refused them.
std::string waitingText(std::string_view target);

// A delivery's duration as it is reported: whole milliseconds, never below 0.
int64_t wholeMillis(std::chrono::nanoseconds d);

// Replays one delivery (see the file comment): emits "received", then
// "delivered" or "failed" (none when the request cannot be built), sends the
// "deliver_resp", and emits "error" when that cannot be written.
boost::asio::awaitable<void> handleDeliver(std::shared_ptr<const DeliveryContext> ctx, deliverPayload d);

// Builds, signs (when the context has a key) and writes one "deliver_resp";
// a failed write emits "error" with "failed to send delivery response: %v".
// Nothing is retried.
boost::asio::awaitable<void> sendDeliverResp(const DeliveryContext& ctx, deliverResponse r);

}  // namespace quillfen::daemon
