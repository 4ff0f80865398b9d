/*
 * Turns each tunnel event into calls on App: a change of the tunnel state where the event means
 * one, then a UI event for the page. Emit first passes the event to the notifications and then
 * picks one handler by its type. Delivered and Failed take a longer path: newDelivery builds the
 * common part of a history entry from the request, the handler adds the outcome, and record stores
 * the entry and sends it. The emitter's own changing state is the atomic entry counter; the rest
 * is reached through App.
 */
#include "desktop/emitter.hpp"

#include <chrono>
#include <concepts>
#include <type_traits>

#include "daemon/util/headers.hpp"
#include "daemon/util/rfc3339.hpp"
#include "desktop/app.hpp"

namespace quillfen::desktop {

namespace {

json::value kindMessage(std::string_view kind, const std::string& message) {
    json::object o;
    o["kind"] = kind;
    o["message"] = message;
    return o;
}

}  // namespace

Delivery uiEmitter::newDelivery(const daemon::event::DeliveryRequest& request) {
    const auto& [method, path, eventID, endpointID, endpointName, ruleName, transformed, headers, body] = request;
    // fetch_add returns the value before the addition, so the first entry gets 1. Relaxed order is
    // enough: concurrent calls need distinct numbers, and no other data is published through the
    // counter.
    const int64_t n = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto now = app_.wallNow();
    Delivery d;
    if (!eventID.empty()) {
        // The number keeps repeated deliveries of one event apart: event "evt" as this emitter's
        // third entry becomes "evt-3".
        d.ID = eventID + "-" + std::to_string(n);
    } else {
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        d.ID = "d" + std::to_string(nanos) + "-" + std::to_string(n);
    }
    d.Path = path;
    if (headers) {
        // A header that is missing or empty leaves the request's own path in place.
        if (std::string overridden = headers::value(*headers, "X-Quillfen-Path"); !overridden.empty()) d.Path = overridden;
        d.Source = headers::value(*headers, "X-Webhook-Source");
    }
    d.At = rfc3339::formatLocal(now);
    d.Method = method;
    d.EventID = eventID;
    d.Headers = headers;
    d.Body = body;
    d.Endpoint = endpointName;
    d.EndpointID = endpointID;
    d.Rule = ruleName;
    d.Transformed = transformed;
    // Keeps the requested path even where the header replaced d.Path; the exports in export.cpp
    // prefer this one.
    d.RequestPath = path;
    return d;
}

void uiEmitter::record(Delivery d) {
    // The verdict is set before the entry is turned into JSON and stored, so both are made from
    // the completed entry.
    d.Signature = app_.signatureVerdict(d);
    // Built before the push, because d is moved from there and must not be read afterwards.
    json::value payload = toJson(d);
    app_.pushDelivery(std::move(d));
    app_.emitUI("tunnel:delivery", payload);
}

void uiEmitter::Emit(const daemon::Event& ev) {
    namespace event = daemon::event;
    app_.notices().onEvent(ev);
    // std::visit needs a matching handler for every alternative, so a type added to daemon::Event
    // must get one here before this compiles.
    std::visit(
        daemon::overloaded{
            [&](const event::Connected& e) {
                const auto& [name, daemonID, secure] = e;
                app_.markConnected(daemonID, name);
                // Status is read after markConnected, so the page gets the state that includes
                // this connection.
                app_.emitUI("tunnel:connected", toJson(app_.Status()));
                app_.updateTray();
            },
            [&](const event::Disconnected& e) {
                const auto& [err, retryIn] = e;
                app_.markDisconnected();
                json::object o;
                o["error"] = err ? err->text() : std::string();
                // The cast drops any fraction of a millisecond; a wait of 2.5 seconds goes out as
                // 2500.
                o["retryInMs"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(retryIn).count());
                app_.emitUI("tunnel:disconnected", o);
                app_.updateTray();
            },
            [&](const event::AuthExpired& e) {
                const auto& [message] = e;
                app_.markDisconnected();
                json::object o;
                o["error"] = message;
                app_.emitUI("auth:expired", o);
            },
            [&](const event::Received& e) {
                const auto& [request] = e;
                json::object o;
                o["method"] = request.Method;
                o["path"] = request.Path;
                o["eventId"] = request.EventID;
                app_.emitUI("tunnel:received", o);
            },
            [&](const event::Delivered& e) {
                const auto& [request, status, durationMs, wholeBody, responseHeaders, responseBody, truncated] = e;
                Delivery d = newDelivery(request);
                d.StatusCode = status;
                d.DurationMs = durationMs;
                d.WholeBody = wholeBody;
                d.Response = LocalAnswer{.Status = status,
                                         .Headers = responseHeaders,
                                         .Body = responseBody,
                                         .BodyTruncated = truncated};
                record(std::move(d));
            },
            [&](const event::Failed& e) {
                const auto& [request, durationMs, wholeBody, err] = e;
                Delivery d = newDelivery(request);
                d.DurationMs = durationMs;
                d.WholeBody = wholeBody;
                d.Failed = true;
                d.Error = err.text();
                // A failure has a Response too, carrying the error, so a present Response does not
                // prove that the local server answered; testCaseOf checks its Status as well.
                d.Response = LocalAnswer{.Error = err.text()};
                record(std::move(d));
            },
            [&](const event::ServerError& e) {
                const auto& [code, message] = e;  // the code stays out of the page's text
                app_.emitUI("tunnel:error", kindMessage(e.kind, message));
            },
            [&](const daemon::OneOf<event::Error, event::Security> auto& e) {
                const auto& [message] = e;
                app_.emitUI("tunnel:error", kindMessage(e.kind, message));
            },
            [&](const daemon::OneOf<event::Info, event::Ping> auto& e) {
                const auto& [message] = e;
                app_.emitUI("tunnel:info", kindMessage(e.kind, message));
            },
            [&](const daemon::OneOf<event::Waiting, event::WaitingOver> auto& e) {
                // The flag given to markWaiting with the target is true for Waiting and false for
                // WaitingOver, settled at compile time from the event's type.
                const auto& [target, message] = e;
                // Shown while any delivery waits; only a change goes to the page and the tray.
                if (app_.markWaiting(target, std::same_as<std::remove_cvref_t<decltype(e)>, event::Waiting>)) {
                    app_.emitUI("tunnel:info", kindMessage(e.kind, message));
                    app_.updateTray();
                }
            },
            [&](const daemon::OneOf<event::AuthRefreshing, event::AuthRefreshed> auto& e) {
                // These events are sent with an empty message, so the payload has the same two
                // members as every other "tunnel:info".
                app_.emitUI("tunnel:info", kindMessage(e.kind, std::string()));
            },
        },
        ev);
}

}  // namespace quillfen::desktop
