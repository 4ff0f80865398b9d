#include "daemon/delivery.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "daemon/client.hpp"
#include "daemon/net/http_await.hpp"
#include "daemon/net/http_rules.hpp"
#include "daemon/util/base64.hpp"
#include "daemon/util/headers.hpp"
#include "daemon/util/http_names.hpp"
#include "daemon/wire.hpp"

namespace quillfen::daemon {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The end of the authority of an absolute URL text ("scheme://authority..."):
// the first "/", "?" or "#" after it, or the end of the text. npos when the
// text has no authority.
size_t authorityEnd(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::string_view::npos;
    size_t start = colon + 3;
    size_t end = url.find_first_of("/?#", start);
    return end == std::string_view::npos ? url.size() : end;
}

// The request every event of the delivery carries, taking the message's
// fields and the plan's body text (neither is needed afterwards).
event::DeliveryRequest deliveryRequest(deliverPayload&& d, DeliveryPlan& plan,
                                       const std::shared_ptr<const HeaderTable>& headers) {
    event::DeliveryRequest r;
    r.Method = plan.method;
    r.Path = plan.path;
    r.EventID = std::move(d.EventID);
    r.EndpointID = std::move(d.EndpointID);
    r.EndpointName = std::move(d.EndpointName);
    r.RuleName = std::move(d.RuleName);
    r.Transformed = d.Transformed;
    r.Headers = headers;
    r.Body = std::move(plan.bodyText);
    return r;
}

// Whether any rule could send a delivery elsewhere than the default target:
// without one, the rules need no view of the delivery.
bool anyForwardingRule(const std::vector<LocalRule>& rules) {
    for (const auto& rule : rules)
        if (rule.Enabled && !rule.ForwardTo.empty()) return true;
    return false;
}

// The whole body for receivers that keep a history, when the text is cut.
std::shared_ptr<const std::string> wholeBody(const DeliveryPlan& plan) {
    if (plan.body.size() <= kBodyTextLimit || plan.body.size() > kReplayBodyLimit) return nullptr;
    return std::make_shared<const std::string>(plan.body);
}

}  // namespace

std::string deliveryBodyText(std::string_view body) {
    if (body.size() <= kBodyTextLimit) return std::string(body);
    std::string out(body.substr(0, kBodyTextLimit));
    out += kTruncatedMark;
    return out;
}

std::string deliveryPath(const deliverPayload& d) {
    std::string path = d.Path;
    if (path.empty() && !d.URL.empty()) {
        if (auto url = http::escapeURL(d.URL)) {
            // A webhook URL as a strict parser takes it: decoding the path
            // gives the encoded bytes back; control characters make it unusable.
            auto parsed = boost::urls::parse_uri_reference(*url);
            // A URL with a scheme whose path is not rooted ("mailto:x") has
            // no path in the hierarchical sense.
            if (parsed && !(parsed->has_scheme() && !parsed->is_path_absolute())) path = parsed->path();
        }
    }
    if (path.empty()) path = "/";
    return path;
}

namespace {

// planDelivery; without `withView` the view is left empty when no rule
// forwards (the rules then never look at it), which a delivery task that does
// not keep the plan has no other use for.
DeliveryPlan makePlan(const deliverPayload& d, const std::string& localBaseURL, const std::vector<LocalRule>& rules,
                      bool withView) {
    DeliveryPlan plan;
    plan.method = d.Method.empty() ? "POST" : d.Method;
    plan.path = deliveryPath(d);
    auto decoded = base64::decodeStd(d.Body);
    plan.body = decoded ? std::move(*decoded) : d.Body;
    plan.bodyText = deliveryBodyText(plan.body);

    if (!withView && !anyForwardingRule(rules)) {
        plan.targetBase = localBaseURL;
        plan.targetURL = plan.targetBase + plan.path;
        return plan;
    }
    plan.view.Method = plan.method;
    plan.view.Path = plan.path;
    plan.view.Body = plan.bodyText;
    plan.view.Source = headers::value(d.Headers, "X-Webhook-Source");
    plan.view.Endpoint = d.EndpointName;
    plan.view.EndpointID = d.EndpointID;
    plan.view.Rule = d.RuleName;
    plan.view.Transformed = d.Transformed;

    plan.targetBase = SelectForwardTarget(rules, localBaseURL, plan.view);
    plan.targetURL = plan.targetBase + plan.path;
    return plan;
}

}  // namespace

DeliveryPlan planDelivery(const deliverPayload& d, const std::string& localBaseURL,
                          const std::vector<LocalRule>& rules) {
    return makePlan(d, localBaseURL, rules, true);
}

namespace {

// buildLocalRequest with the body handed in, so a caller done with the plan
// can give its body up instead of copying it.
Result<net::HttpRequest> buildRequest(const DeliveryPlan& plan, const HeaderTable& headers,
                                      std::chrono::nanoseconds limit, std::string body) {
    net::HttpRequest req;
    req.method = plan.method;
    req.url = plan.targetURL;
    if (auto ok = net::checkRequest(req); !ok) return std::unexpected(ok.error());

    // The path is joined to the base as text. When the base ends inside its
    // authority ("http://localhost:3000"), a path that does not start a new
    // URL part would extend the authority and send the delivery elsewhere
    // ("@evil.example/x" turns "localhost:3000" into user information).
    size_t end = authorityEnd(plan.targetBase);
    if (end == plan.targetBase.size() && !plan.path.empty() && plan.path.front() != '/' &&
        plan.path.front() != '?' && plan.path.front() != '#') {
        size_t start = plan.targetBase.find("://") + 3;
        return fail("invalid URL \"" + plan.targetURL + "\": the path \"" + plan.path +
                    "\" leaves the target host \"" + plan.targetBase.substr(start) + "\"");
    }

    // Names the service sent in canonical form already (the usual case)
    // keep the table's order and cannot collide: they are copied straight.
    if (std::ranges::all_of(headers, [](const auto& entry) { return http::isCanonicalHeaderKey(entry.first); })) {
        req.headers.reserve(headers.size());
        for (const auto& [name, value] : headers) {
            if (!http::isValidHeaderValue(value)) return fail("invalid header field value for \"" + name + "\"");
            if (net::isFramingHeader(name)) continue;
            req.headers.emplace_back(name, value);
        }
    } else {
        HeaderTable canonical;
        for (const auto& [name, value] : headers) {
            std::string key = http::canonicalHeaderKey(name);
            if (!http::isToken(key)) return fail("invalid header field name \"" + name + "\"");
            if (!http::isValidHeaderValue(value)) return fail("invalid header field value for \"" + key + "\"");
            if (net::isFramingHeader(key)) continue;
            canonical[key] = value;
        }
        req.headers.reserve(canonical.size());
        for (auto& [name, value] : canonical) req.headers.emplace_back(name, std::move(value));
    }

    req.body = std::move(body);
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    req.maxBody = kResponseBodyLimit;
    req.maxRedirects = 10;
    return req;
}

}  // namespace

Result<net::HttpRequest> buildLocalRequest(const DeliveryPlan& plan, const HeaderTable& headers,
                                           std::chrono::nanoseconds limit) {
    return buildRequest(plan, headers, limit, plan.body);
}

std::string waitingText(std::string_view target) { return "Waiting for " + std::string(target); }

int64_t wholeMillis(std::chrono::nanoseconds d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : ms;
}

HeaderTable responseHeaderTable(const net::Headers& headers) {
    HeaderTable table;
    for (const auto& [name, value] : headers) table.emplace(http::canonicalHeaderKey(name), value);
    return table;
}

asio::awaitable<void> sendDeliverResp(const DeliveryContext& ctx, deliverResponse r) {
    auto report = [&](const Error& err) {
        ctx.emitter->Emit(event::Error{"failed to send delivery response: " + err.text()});
    };
    // Written straight to its text (the general writer's bytes; daemon/wire.hpp).
    std::optional<MessageSignature> sig;
    if (!ctx.sessionKey.empty()) {
        auto s = signatureFor(msg::DeliverResp, ctx.sessionKey, ctx.clock);
        if (!s) {
            report(s.error());
            co_return;
        }
        sig = std::move(*s);
    }
    std::string text;
    wire::appendDeliverResponse(text, r, sig ? &*sig : nullptr);
    Status written = co_await ctx.write(std::move(text));
    if (!written) report(written.error());
}

namespace {

// What a delivery task keeps while its local request is out: the fields of
// its later event and of its answer, not the message, the plan or the view.
// The work before and after the request is done in plain functions, so that
// their locals do not take room in the task's coroutine frame.
struct PendingDelivery {
    std::string deliveryId;
    event::DeliveryRequest webhook;  // what every event of the delivery carries
    std::shared_ptr<const std::string> wholeBody;
    Clock::time_point start;
    Result<net::HttpRequest> request = fail("");
};

// Plans the delivery, emits "received" and builds the local request.
PendingDelivery beginDelivery(const DeliveryContext& ctx, deliverPayload&& d) {
    DeliveryPlan plan = makePlan(d, ctx.localBaseURL, ctx.rules, false);
    auto headers = std::make_shared<const HeaderTable>(std::move(d.Headers));
    PendingDelivery p;
    p.deliveryId = std::move(d.DeliveryID);
    // The event is lent to the receivers for the call only, so its request
    // is taken back afterwards for the delivery's later event.
    Event received{std::in_place_type<event::Received>, deliveryRequest(std::move(d), plan, headers)};
    ctx.emitter->Emit(received);
    p.webhook = std::move(std::get<event::Received>(received).Request);

    p.start = Clock::now();
    p.wholeBody = wholeBody(plan);
    // The request takes the plan's body; the events keep the body text.
    p.request = buildRequest(plan, *headers, ctx.localExchange, std::move(plan.body));
    if (p.request && ctx.hold.count() > 0) {
        p.request->hold = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.hold);
        // The server's host and port, without a rule's path prefix.
        std::string target = plan.targetBase.substr(plan.targetBase.find("://") + 3);
        target = target.substr(0, target.find_first_of("/?#"));
        p.request->onHold = [emitter = ctx.emitter, target = std::move(target)](bool waiting) {
            if (waiting)
                emitter->Emit(event::Waiting{target, waitingText(target)});
            else
                emitter->Emit(event::WaitingOver{target, "Stopped waiting for " + target});
        };
    }
    return p;
}

// The HTTP client of the io_context a task runs on, so that the delivery
// stays on the run's thread; the process's shared one elsewhere.
net::HttpClient& loopClient(const asio::any_io_executor& ex) {
    auto* loop = ex.target<asio::io_context::executor_type>();
    return loop != nullptr ? net::HttpClient::of(loop->context()) : sharedHttpClient();
}

// Emits "delivered" or "failed" for the local request's outcome and returns
// the answer for the service.
deliverResponse finishDelivery(const DeliveryContext& ctx, PendingDelivery& p, Clock::time_point sentAt,
                               net::HttpResult result) {
    deliverResponse r;
    r.DeliveryID = std::move(p.deliveryId);
    if (!result) {
        int64_t duration = wholeMillis(Clock::now() - p.start);
        ctx.emitter->Emit(event::Failed{.Request = std::move(p.webhook),
                                        .DurationMs = duration,
                                        .WholeBody = std::move(p.wholeBody),
                                        .Err = result.error()});
        r.DurationMs = duration;
        r.Error = result.error().text();
        return r;
    }

    // The answer's headers count, not its body: the client measures up to
    // them from the start of the transfer. A body that broke off is used as
    // far as it was read.
    net::HttpResponse& resp = *result;
    int64_t duration = wholeMillis((sentAt - p.start) + resp.headersAfter);
    auto answerHeaders = std::make_shared<HeaderTable>(responseHeaderTable(resp.headers));
    // The event lends the answer's body to the receivers for the call; the
    // body and, when no receiver kept it, the header table then go on into
    // the answer for the service without a copy.
    Event delivered{std::in_place_type<event::Delivered>,
                    event::Delivered{.Request = std::move(p.webhook),
                                     .StatusCode = resp.status,
                                     .DurationMs = duration,
                                     .WholeBody = std::move(p.wholeBody),
                                     .ResponseHeaders = answerHeaders,
                                     .ResponseBody = std::move(resp.body),
                                     .ResponseBodyTruncated = resp.bodyTruncated}};
    ctx.emitter->Emit(delivered);
    auto& sent = std::get<event::Delivered>(delivered);
    sent.ResponseHeaders.reset();

    r.StatusCode = resp.status;
    if (answerHeaders.use_count() == 1)
        r.Headers = std::move(*answerHeaders);
    else
        r.Headers = *answerHeaders;
    r.Body = std::move(sent.ResponseBody);
    r.DurationMs = duration;
    return r;
}

}  // namespace

asio::awaitable<void> handleDeliver(std::shared_ptr<const DeliveryContext> ctx, deliverPayload d) {
    PendingDelivery p = beginDelivery(*ctx, std::move(d));
    if (!p.request) {
        deliverResponse r;
        r.DeliveryID = std::move(p.deliveryId);
        r.Error = p.request.error().text();
        co_await sendDeliverResp(*ctx, std::move(r));
        co_return;
    }
    net::HttpClient& http = ctx->http != nullptr ? *ctx->http : loopClient(co_await asio::this_coro::executor);
    Clock::time_point sentAt = Clock::now();
    co_await sendDeliverResp(*ctx, finishDelivery(*ctx, p, sentAt, co_await net::send(http, std::move(*p.request))));
}

}  // namespace quillfen::daemon
