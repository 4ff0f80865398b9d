#include "desktop/emitter.hpp"

#include <chrono>

#include "daemon/util/headers.hpp"
#include "daemon/util/rfc3339.hpp"
#include "desktop/app.hpp"

namespace quillfen::desktop {

namespace {

json::value kindMessage(const daemon::Event& ev) {
    json::object o;
    o["kind"] = ev.Kind;
    o["message"] = ev.Message;
    return o;
}

}  // namespace

Delivery uiEmitter::newDelivery(bool failed, const daemon::Event& ev) {
    const int64_t n = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto now = app_.wallNow();
    Delivery d;
    if (!ev.EventID.empty()) {
        d.ID = ev.EventID + "-" + std::to_string(n);
    } else {
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        d.ID = "d" + std::to_string(nanos) + "-" + std::to_string(n);
    }
    d.Path = ev.Path;
    if (ev.Headers) {
        if (std::string path = headers::value(*ev.Headers, "X-Quillfen-Path"); !path.empty()) d.Path = path;
        d.Source = headers::value(*ev.Headers, "X-Webhook-Source");
    }
    d.At = rfc3339::formatLocal(now);
    d.Method = ev.Method;
    d.StatusCode = ev.StatusCode;
    d.DurationMs = ev.DurationMs;
    d.EventID = ev.EventID;
    d.Failed = failed;
    d.Headers = ev.Headers;
    d.Body = ev.Body;
    d.Endpoint = ev.EndpointName;
    d.EndpointID = ev.EndpointID;
    d.Rule = ev.RuleName;
    d.Transformed = ev.Transformed;
    d.RequestPath = ev.Path;
    d.WholeBody = ev.WholeBody;
    if (ev.Kind == daemon::kind::Delivered || ev.Kind == daemon::kind::Failed) {
        LocalAnswer answer;
        answer.Status = ev.StatusCode;
        answer.Headers = ev.ResponseHeaders;
        answer.Body = ev.ResponseBody;
        answer.BodyTruncated = ev.ResponseBodyTruncated;
        if (ev.Kind == daemon::kind::Failed && ev.Err) answer.Error = ev.Err->text();
        d.Response = std::move(answer);
    }
    return d;
}

void uiEmitter::Emit(daemon::Event ev) {
    const std::string& k = ev.Kind;
    if (k == daemon::kind::Connected) {
        app_.markConnected(ev.DaemonID, ev.Name);
        app_.emitUI("tunnel:connected", toJson(app_.Status()));
        app_.updateTray();
    } else if (k == daemon::kind::Disconnected) {
        app_.markDisconnected();
        json::object o;
        o["error"] = ev.Err ? ev.Err->text() : std::string();
        o["retryInMs"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ev.RetryIn).count());
        app_.emitUI("tunnel:disconnected", o);
        app_.updateTray();
    } else if (k == daemon::kind::AuthExpired) {
        app_.markDisconnected();
        json::object o;
        o["error"] = ev.Message;
        app_.emitUI("auth:expired", o);
    } else if (k == daemon::kind::Received) {
        json::object o;
        o["method"] = ev.Method;
        o["path"] = ev.Path;
        o["eventId"] = ev.EventID;
        app_.emitUI("tunnel:received", o);
    } else if (k == daemon::kind::Delivered || k == daemon::kind::Failed) {
        const bool failed = k == daemon::kind::Failed;
        Delivery d = newDelivery(failed, ev);
        if (failed && ev.Err) d.Error = ev.Err->text();
        d.Signature = app_.signatureVerdict(d);
        json::value payload = toJson(d);
        app_.pushDelivery(std::move(d));
        app_.emitUI("tunnel:delivery", payload);
    } else if (k == daemon::kind::Error || k == daemon::kind::Security || k == daemon::kind::ServerError) {
        app_.emitUI("tunnel:error", kindMessage(ev));
    } else if (k == daemon::kind::Waiting || k == daemon::kind::WaitingOver) {
        // Shown while any delivery waits; only a change goes to the page and the tray.
        if (app_.markWaiting(ev.Path, k == daemon::kind::Waiting)) {
            app_.emitUI("tunnel:info", kindMessage(ev));
            app_.updateTray();
        }
    } else if (k == daemon::kind::Info || k == daemon::kind::Ping || k == daemon::kind::AuthRefreshing ||
               k == daemon::kind::AuthRefreshed) {
        app_.emitUI("tunnel:info", kindMessage(ev));
    }
}

}  // namespace quillfen::desktop
