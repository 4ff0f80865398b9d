// The relay's listener and HTTP side: the service API and the webhook ingress.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <thread>

#include "daemon/util/base64.hpp"
#include "daemon/util/http_names.hpp"
#include "daemon/util/rfc3339.hpp"
#include "tools/relay/text.hpp"
#include "tools/relay/hub.hpp"

namespace quillfen::relay {

namespace http = beast::http;
using tcp = net::ip::tcp;
// Makes co_await return the error code in a tuple with the result instead of throwing, so the
// loops below can treat a closed connection as an ordinary end.
constexpr auto useTuple = net::as_tuple(net::use_awaitable);

namespace {

constexpr std::string_view kTunnelPath = "/v1/tunnel/connect";
constexpr size_t kBodyLimit = 16 * 1024 * 1024;
// One deadline for a whole request: serveHttp sets it once before reading, so it covers the idle
// wait on a kept-alive connection and the arrival of head and body together.
constexpr auto kIdleHttp = std::chrono::seconds(120);
constexpr auto kWriteLimit = std::chrono::seconds(30);

HttpResponse jsonResponse(http::status status, const json::value& body) {
    HttpResponse res{status, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = json::write(body);
    res.body() += '\n';
    return res;
}

HttpResponse jsonError(http::status status, std::string_view message) {
    json::object o;
    o["error"] = message;
    return jsonResponse(status, o);
}

HttpResponse textResponse(http::status status, std::string_view text) {
    HttpResponse res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text) + "\n";
    return res;
}

json::value tokenResponse(const TokenPair& t) {
    json::object data;
    data["access_token"] = t.AccessToken;
    data["refresh_token"] = t.RefreshToken;
    data["expires_at"] = rfc3339::formatUTC(t.ExpiresAt);
    json::object o;
    o["data"] = std::move(data);
    return o;
}

HttpResponse methodNotAllowed(std::string_view allow) {
    auto res = jsonError(http::status::method_not_allowed, "method not allowed");
    res.set(http::field::allow, allow);
    return res;
}

HttpResponse handleLogin(Hub& hub, const HttpRequest& req) {
    auto body = json::parseObject(req.body());
    std::string email, password;
    if (!body || !json::readString(*body, "email", email) || !json::readString(*body, "password", password))
        return jsonError(http::status::bad_request, "the body must be a JSON object with \"email\" and \"password\"");
    const Account* account = hub.directory.authenticate(email, password);
    if (!account) return jsonError(http::status::unauthorized, "invalid email or password");
    TokenPair pair = hub.tokens.issue(*account);
    // Written before the answer leaves, so that the refresh token the client is about to receive
    // survives a restart of the relay. A failed write is logged and the login still succeeds.
    hub.saveState();
    return jsonResponse(http::status::ok, tokenResponse(pair));
}

HttpResponse handleRefresh(Hub& hub, const HttpRequest& req) {
    auto body = json::parseObject(req.body());
    std::string refresh;
    if (!body || !json::readString(*body, "refresh_token", refresh))
        return jsonError(http::status::bad_request, "the body must be a JSON object with \"refresh_token\"");
    auto pair = hub.tokens.refresh(refresh);
    if (!pair) return jsonError(http::status::unauthorized, "invalid refresh token");
    return jsonResponse(http::status::ok, tokenResponse(*pair));
}

// The bearer token of the request, or empty.
std::string_view bearerToken(const HttpRequest& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return {};
    std::string_view v = it->value();
    // The size check turns away a short header such as "Basic" before seven characters are
    // compared; the scheme's case does not matter. The returned token is a view into req and lives
    // no longer than req does.
    if (v.size() < 7 || !beast::iequals(v.substr(0, 7), "bearer ")) return {};
    v.remove_prefix(7);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return v;
}

HttpResponse handleEndpoints(Hub& hub, const HttpRequest& req) {
    auto claims = hub.tokens.verify(bearerToken(req));
    // A token can verify and still name no account, for instance after a restart with the same
    // state file but different --user options. That is a 401 too, with its own message.
    const Account* account = claims ? hub.directory.account(claims->Email) : nullptr;
    if (!account) {
        auto res = jsonError(http::status::unauthorized, claims ? "unknown account" : claims.error().text());
        res.set(http::field::www_authenticate, "Bearer");
        return res;
    }
    json::array list;
    for (const Endpoint* e : hub.directory.endpointsOf(*account)) {
        json::object o;
        o["id"] = e->ID;
        o["name"] = e->Name;
        o["slug"] = e->Slug;
        o["public_id"] = e->PublicID;
        list.push_back(std::move(o));
    }
    json::object out;
    out["data"] = std::move(list);
    return jsonResponse(http::status::ok, out);
}

// Names the fields that belong to one connection or to the framing. content-length is among them
// because serveHttp computes it from the body it sends.
bool isHopByHop(std::string_view name) {
    static constexpr std::string_view names[] = {"connection", "keep-alive",        "proxy-authenticate",
                                                 "proxy-authorization", "te",        "trailer",
                                                 "transfer-encoding",   "upgrade",   "content-length"};
    for (auto n : names)
        if (beast::iequals(n, name)) return true;
    return false;
}

// Turns a client's delivery response into the answer for the webhook's sender.
HttpResponse answerFromOutcome(const DeliveryOutcome& out, std::chrono::seconds limit) {
    using Kind = DeliveryOutcome::Kind;
    if (out.What == Kind::TimedOut)
        return textResponse(http::status::gateway_timeout,
                            cat("no delivery response within ", limit.count(), " seconds"));
    if (out.What == Kind::Closed)
        return textResponse(http::status::bad_gateway, "the tunnel closed before the delivery was answered");
    if (!out.Error.empty()) return textResponse(http::status::bad_gateway, out.Error);
    // A 1xx status is not a final answer, so it is refused with the rest below 200. The upper
    // bound keeps the code at three digits, which appendAnswer relies on.
    if (out.StatusCode < 200 || out.StatusCode > 999)
        return textResponse(http::status::bad_gateway,
                            cat("invalid status code ", out.StatusCode, " in the delivery response"));
    HttpResponse res;
    res.result(static_cast<unsigned>(out.StatusCode));
    for (const auto& [name, value] : out.Headers) {
        // Framing is ours; malformed names or values are left out rather than
        // let a client split the answer.
        if (isHopByHop(name) || !quillfen::http::isToken(name) || !quillfen::http::isValidHeaderValue(value))
            continue;
        res.set(name, value);
    }
    // 204 and 304 answers carry no body, and Beast's prepare_payload() throws when one of them has
    // some.
    if (out.StatusCode != 204 && out.StatusCode != 304) res.body() = out.Body;
    return res;
}

// One event line written member by member (json::ObjectWriter): the
// delivery line is printed for every webhook, so no JSON tree is built for it.
class LineWriter {
public:
    explicit LineWriter(std::string_view event) {
        out_.reserve(256);
        members_.text("event", event);
    }
    LineWriter& text(std::string_view key, std::string_view value) {
        members_.text(key, value);
        return *this;
    }
    LineWriter& number(std::string_view key, int64_t value) {
        members_.number(key, value);
        return *this;
    }
    // The finished line; done once.
    std::string done() {
        members_.close();
        return std::move(out_);
    }

private:
    std::string out_;
    // Appends to out_, so out_ has to be declared before it and a LineWriter must stay where it
    // was built.
    json::ObjectWriter members_{out_};
};

// Finds the endpoint, picks a tunnel, waits for the client's response or the time limit, and
// builds the sender's answer. The delivery line is filled in along the way, and each of the three
// exits logs it with its own outcome. req is held by reference across the wait, so the caller must
// keep it alive until this returns; serveHttp has it in its own frame.
net::awaitable<HttpResponse> handleIngress(Hub& hub, const HttpRequest& req) {
    auto started = std::chrono::steady_clock::now();
    std::string_view target = req.target();
    // route() has checked the prefix, so there are at least four characters to skip.
    // "/in/hook/a?x=1" gives the slug "hook" and the rest "/a?x=1"; "/in/hook?x=1" leaves "?x=1",
    // which becomes the path "/?x=1"; a bare "/in/hook" becomes "/".
    std::string_view afterIn = target.substr(4);  // after "/in/"
    size_t slugEnd = afterIn.find_first_of("/?");
    std::string_view slug = afterIn.substr(0, slugEnd);
    std::string_view rest = slugEnd == std::string_view::npos ? std::string_view() : afterIn.substr(slugEnd);
    // The path the local server should see: what follows the slug, query
    // included, always starting with "/".
    std::string path = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);

    LineWriter line("delivery");
    line.text("endpoint", slug).text("method", req.method_string()).text("path", path);

    const Endpoint* endpoint = hub.directory.endpointBySlug(slug);
    if (!endpoint) {
        hub.log(line.text("outcome", "unknown_endpoint").number("status", 404).done());
        co_return textResponse(http::status::not_found, cat("unknown endpoint \"", slug, "\""));
    }
    // The shared pointer keeps the handle alive through the wait below even if the hub drops the
    // tunnel from its list meanwhile.
    auto tunnel = hub.pick(*endpoint);
    if (!tunnel) {
        hub.log(line.text("outcome", "no_client").number("status", 503).done());
        co_return textResponse(http::status::service_unavailable,
                               cat("no client connected for endpoint \"", slug, "\""));
    }

    DeliveryRequest d;
    d.Target = endpoint;
    d.DeliveryID = "dlv_" + randomHex(12);
    d.EventID = "evt_" + randomHex(12);
    d.Method = std::string(req.method_string());
    d.URL = hub.baseURL + std::string(target);
    d.Path = path;
    for (const auto& f : req) {
        std::string_view name = f.name_string();
        bool seen = false;
        // A field name that repeats, in whatever case, is passed on once with its first value.
        for (const auto& [n, v] : d.Headers) seen = seen || beast::iequals(n, name);
        if (!seen) d.Headers.emplace_back(std::string(name), std::string(f.value()));
    }
    d.Body = req.body();
    std::string deliveryId = d.DeliveryID;

    auto limit = hub.opts.ResponseTimeout;
    DeliveryOutcome out = co_await tunnel->deliver(std::move(d), limit);
    HttpResponse res = answerFromOutcome(out, limit);

    // Indexed by the numeric value of DeliveryOutcome::Kind, so the names must stay in the order
    // of its enumerators. An answered delivery whose Error is set is logged as "error" instead.
    static constexpr const char* outcomeNames[] = {"answered", "timeout", "closed"};
    line.text("delivery_id", deliveryId).text("daemon_id", tunnel->daemonId());
    line.text("outcome", (out.What == DeliveryOutcome::Kind::Answered && !out.Error.empty())
                             ? "error"
                             : outcomeNames[static_cast<int>(out.What)]);
    line.number("status", res.result_int());
    line.number("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count());
    if (!out.Error.empty()) line.text("error", out.Error);
    // Printed once the sender's answer is on its way, not before it.
    auto ex = co_await net::this_coro::executor;
    // Posting puts the log call behind the code running now: this coroutine returns and serveHttp
    // starts the write before the loop gets to it. The text moves into the handler because line is
    // gone by then.
    net::post(ex, [&hub, text = line.done()] { hub.log(std::string_view(text)); });
    co_return res;
}

}  // namespace

net::awaitable<HttpResponse> route(Hub& hub, const HttpRequest& req) {
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    // Tested before the API paths and without a look at the method, since a webhook may use
    // whatever method it likes. The full target goes along in req, as the query is part of the
    // delivery's path.
    if (path.starts_with("/in/")) co_return co_await handleIngress(hub, req);
    if (path == "/v1/auth/login")
        co_return req.method() == http::verb::post ? handleLogin(hub, req) : methodNotAllowed("POST");
    if (path == "/v1/auth/refresh")
        co_return req.method() == http::verb::post ? handleRefresh(hub, req) : methodNotAllowed("POST");
    if (path == "/v1/endpoints")
        co_return req.method() == http::verb::get ? handleEndpoints(hub, req) : methodNotAllowed("GET");
    // serveHttp takes WebSocket upgrades for this path away before routing, so a request that gets
    // here is a plain one and is told to upgrade.
    if (path == kTunnelPath) {
        auto res = jsonError(http::status::upgrade_required, "the tunnel speaks WebSocket");
        res.set(http::field::upgrade, "websocket");
        co_return res;
    }
    co_return jsonError(http::status::not_found, "not found");
}

namespace {

// A connection's read buffer, kept for the connection's life: large enough
// for a whole request head (the parser's 8 KiB limit) with a webhook's body
// behind it, so a request takes one read. The parser copies the body out as
// it goes, so a longer body passes through it in pieces. Allocated without
// being written: only the pages a read touches become resident.
class RequestBuffer {
public:
    static constexpr size_t kBytes = 16 * 1024;

    std::string_view unread() const { return {data_.get() + start_, end_ - start_}; }
    void consume(size_t n) {
        start_ += n;
        // An empty buffer goes back to the front, which gives the next read the full 16 KiB
        // without moving a byte.
        if (start_ == end_) start_ = end_ = 0;
    }
    // The room behind the unread bytes, which move to the front when the
    // room at the back is gone; empty only when the buffer is full of them.
    net::mutable_buffer room() {
        // With start_ at 16000 and end_ at 16384, the 384 unread bytes move to the front and the
        // room grows from 0 to 16000. It takes memmove because the ranges overlap when more than
        // half the buffer is unread.
        if (end_ == kBytes && start_ > 0) {
            std::memmove(data_.get(), data_.get() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        return {data_.get() + end_, kBytes - end_};
    }
    void commit(size_t n) { end_ += n; }

private:
    std::unique_ptr<char[]> data_{new char[kBytes]};
    // Bytes from start_ to end_ are unread and those from end_ to kBytes are free, so start_ <=
    // end_ <= kBytes must hold. consume() and commit() do not check n: it may be at most the
    // unread size or the size room() returned.
    size_t start_ = 0;
    size_t end_ = 0;
};

// The stream the bytes of HTTP go through: the socket itself for plain
// connections, so no per-operation bookkeeping of beast::tcp_stream is paid.
template <class Stream>
auto& transport(Stream& stream) {
    if constexpr (std::is_same_v<Stream, PlainStream>) return stream.socket();
    else return stream;
}

// A connection's place in the sweep: at its limit, the connection is closed,
// which ends the read or write it is waiting for.
template <class Stream>
class ConnectionLimit final : public Sweep::Entry {
public:
    // Keeps a reference, so the stream must not move while the entry is watched; the callers
    // unwatch before they hand the stream on.
    explicit ConnectionLimit(Stream& stream) : stream_(stream) {}

private:
    // Closing makes the pending operation complete with an error, and the coroutine ends by its
    // usual error path. It resumes later from the loop, not inside this call.
    void expire() override {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }
    Stream& stream_;
};

// Reads one request into `parser`: what the buffer holds first, then from
// the connection as long as the parser needs more. Bytes of a next request
// (pipelined) stay in the buffer.
template <class Stream>
net::awaitable<beast::error_code> readRequest(Stream& stream, RequestBuffer& in,
                                              http::request_parser<http::string_body>& parser) {
    beast::error_code ec;
    for (;;) {
        while (!in.unread().empty()) {
            size_t used = parser.put(net::buffer(in.unread().data(), in.unread().size()), ec);
            in.consume(used);
            // The head is still incomplete, which is no failure: its bytes stay in the buffer
            // until more arrive behind them. The code is cleared so that it is not taken for an
            // error.
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec || parser.is_done()) co_return ec;
            // Without this, a parser that takes no bytes and reports nothing would keep the loop
            // spinning.
            if (used == 0) break;
        }
        auto room = in.room();
        if (room.size() == 0) co_return http::error::header_limit;  // nothing the parser can take grows past it
        auto [rec, n] = co_await transport(stream).async_read_some(room, useTuple);
        if (rec) co_return rec;
        in.commit(n);
    }
}

// Sends the whole answer with one write.
template <class Stream>
net::awaitable<beast::error_code> writeAnswer(Stream& stream, std::string& out) {
    auto [ec, n] = co_await net::async_write(transport(stream), net::buffer(out), useTuple);
    co_return ec;
}

// An answer buffer larger than this is released once it is out.
constexpr size_t kKeptAnswerBytes = 64 * 1024;

// Serves one connection, request after request, until an error, an answer that ends keep-alive or
// an upgrade to a tunnel. The limit is on while bytes are read or written and off while a request
// is handled. The read buffer lives outside the loop because it may already hold the start of the
// next request; the parser is new each time, as a Beast parser handles one message.
template <class Stream>
net::awaitable<void> serveHttp(Hub& hub, Stream stream) {
    ConnectionLimit<Stream> limit(stream);
    RequestBuffer in;
    std::string out;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        // Without eager, put() stops after the head even when the body is already in the buffer;
        // with it one call can parse both.
        parser.eager(true);
        hub.sweep.watch(limit, kIdleHttp);
        beast::error_code ec = co_await readRequest(stream, in, parser);
        // The rest of the body is still unread and would be taken for the next request, so this
        // answer ends the connection.
        if (ec == http::error::body_limit) {
            auto res = textResponse(http::status::payload_too_large, "request body too large");
            res.keep_alive(false);
            res.prepare_payload();
            out.clear();
            appendAnswer(out, res);
            hub.sweep.watch(limit, kWriteLimit);
            co_await writeAnswer(stream, out);
            break;
        }
        if (ec) break;
        HttpRequest req = parser.release();
        std::string_view target = req.target();
        // limit refers to stream, so it has to be off the sweep before the stream moves into the
        // tunnel. Returning skips the shutdown at the end, which would have no socket left to act
        // on.
        if (beast::websocket::is_upgrade(req) && target.substr(0, target.find('?')) == kTunnelPath) {
            hub.sweep.unwatch(limit);  // the tunnel keeps its own limits
            co_await serveTunnel(hub, std::move(stream), std::move(req));
            co_return;
        }
        hub.sweep.unwatch(limit);  // an ingress request may wait for its answer
        HttpResponse res = co_await route(hub, req);
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        bool head = req.method() == http::verb::head;
        // Sets Content-Length from the body, so it has to run before the body of a HEAD answer is
        // dropped.
        res.prepare_payload();
        if (head) res.body().clear();  // the length stays announced; HEAD answers carry no body
        out.clear();
        appendAnswer(out, res);
        hub.sweep.watch(limit, kWriteLimit);
        ec = co_await writeAnswer(stream, out);
        // clear() keeps the capacity for the next answer; the swap with an empty string is what
        // gives the memory of a large one back.
        if (out.capacity() > kKeptAnswerBytes) std::string().swap(out);
        if (ec || !res.keep_alive()) break;
    }
    hub.sweep.unwatch(limit);
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// The handshake gets ten seconds. limit refers to this function's stream, so it is unwatched
// before the stream moves on to serveHttp, which sets up a limit of its own.
net::awaitable<void> serveTls(Hub& hub, TlsStream stream) {
    ConnectionLimit<TlsStream> limit(stream);
    hub.sweep.watch(limit, std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, useTuple);
    hub.sweep.unwatch(limit);
    if (ec) co_return;
    co_await serveHttp(hub, std::move(stream));
}

}  // namespace

void appendAnswer(std::string& out, const HttpResponse& res) {
    const unsigned version = res.version();
    const unsigned code = res.result_int();
    std::string_view reason = res.reason();
    if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(code));
    char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                     static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                     static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
    // The first 4 counts the line break after the reason and the blank line; the 4 per field is
    // its ": " and line break. With reason "OK", no fields and a 10-byte body that makes 13 + 2 +
    // 4 + 10 = 29.
    size_t size = sizeof line + reason.size() + 4 + res.body().size();
    for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
    out.reserve(out.size() + size);
    out.append(line, sizeof line).append(reason).append("\r\n");
    for (const auto& f : res) out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    out.append("\r\n").append(res.body());
}

Sweep::Entry::~Entry() {
    if (sweep_) sweep_->unwatch(*this);
}

// Entries can outlive the sweep; unlinking them clears sweep_, and their destructors then leave
// the dead sweep alone.
Sweep::~Sweep() {
    while (head_) unwatch(*head_);
}

void Sweep::start(const net::any_io_executor& ex) {
    timer_.emplace(ex);
    armed_ = false;
    if (head_) arm();
}

void Sweep::stop() {
    timer_.reset();
    armed_ = false;
}

// The list is linked through the entries themselves, so watching and unwatching take constant time
// and no allocation. An entry already listed just gets a new deadline, which is how serveHttp goes
// from the write limit of one answer to the idle limit of the next request.
void Sweep::watch(Entry& e, std::chrono::steady_clock::duration after) {
    e.deadline_ = std::chrono::steady_clock::now() + after;
    if (e.sweep_) return;
    e.sweep_ = this;
    e.prev_ = nullptr;
    e.next_ = head_;
    if (head_) head_->prev_ = &e;
    head_ = &e;
    ++count_;
    // One timer serves the whole list: it is armed when an entry comes in while no wait is
    // pending, and again by tick() while entries remain.
    if (!armed_ && timer_) arm();
}

void Sweep::unwatch(Entry& e) {
    if (e.sweep_ != this) return;
    (e.prev_ ? e.prev_->next_ : head_) = e.next_;
    if (e.next_) e.next_->prev_ = e.prev_;
    e.sweep_ = nullptr;
    e.prev_ = e.next_ = nullptr;
    --count_;
}

void Sweep::arm() {
    armed_ = true;
    timer_->expires_after(kPeriod);
    timer_->async_wait([this](beast::error_code ec) {
        if (ec) return;  // stopped
        armed_ = false;
        tick();
    });
}

void Sweep::tick() {
    const auto now = std::chrono::steady_clock::now();
    for (Entry* e = head_; e;) {
        // Saved first, because unwatch() clears e->next_. It stays valid while a ConnectionLimit
        // expires, since closing a socket queues the completion and destroys no entry here.
        Entry* next = e->next_;
        if (e->deadline_ <= now) {
            unwatch(*e);
            e->expire();
        }
        e = next;
    }
    if (head_ && timer_) arm();
}

bool TunnelHandle::accepts(const Endpoint& e) const {
    if (e.OwnerEmail != email_) return false;
    if (filter_.empty()) return true;
    return std::find(filter_.begin(), filter_.end(), e.Slug) != filter_.end();
}

// directory and tokens read the member opts, as o has been moved from by then, so opts has to be
// declared before them in Hub.
Hub::Hub(Options o, LineSink s)
    : opts(std::move(o)), directory(opts), tokens(opts.TokenTTL, opts.Clock), sink(std::move(s)) {}

std::chrono::system_clock::time_point Hub::now() const {
    return opts.Clock ? opts.Clock() : std::chrono::system_clock::now();
}

// Searches from the back, so when two tunnels accept the endpoint the one later in the list gets
// the delivery. Null when none does.
std::shared_ptr<TunnelHandle> Hub::pick(const Endpoint& e) const {
    for (auto it = tunnels.rbegin(); it != tunnels.rend(); ++it)
        if ((*it)->accepts(e)) return *it;
    return nullptr;
}

void Hub::remove(const TunnelHandle* t) {
    std::erase_if(tunnels, [t](const auto& p) { return p.get() == t; });
}

void Hub::log(const json::object& line) const {
    if (sink) sink(json::write(line));
}

void Hub::log(std::string_view line) const {
    if (sink) sink(line);
}

// loaded is a result around an optional: an error stops the start, a value is restored, and an
// empty optional means there is no state yet. In that last case fresh state is written at once, so
// a file that cannot be written shows up at the start and not at the first login.
Status Hub::loadState() {
    if (opts.StateFile.empty()) return {};
    auto loaded = loadRelayState(opts.StateFile);
    if (!loaded) return std::unexpected(loaded.error());
    if (*loaded) {
        tokens.restore(**loaded);
        issuedDaemonIds = std::map<std::string, std::string>((*loaded)->DaemonIds.begin(), (*loaded)->DaemonIds.end());
        return {};
    }
    RelayState fresh;
    tokens.snapshot(fresh);
    return saveRelayState(opts.StateFile, fresh);
}

// Rewrites the whole state, not just what changed. A failure becomes an event line and is not
// returned, so callers carry on with what they hold in memory.
void Hub::saveState() {
    if (opts.StateFile.empty()) return;
    RelayState st;
    tokens.snapshot(st);
    st.DaemonIds = issuedDaemonIds;
    if (auto s = saveRelayState(opts.StateFile, st); !s) {
        json::object line;
        line["event"] = "state_error";
        line["error"] = s.error().text();
        log(line);
    }
}

struct Relay::Impl {
    Impl(Options o, LineSink s) : hub(std::move(o), std::move(s)) {}

    Hub hub;  // outlives io: the tunnels it lists are released in stop()
    // The hint 1 tells asio that one thread runs the loop. Handlers and coroutines therefore do
    // not overlap, and the hub is used without a lock while that thread runs.
    net::io_context io{1};
    std::optional<net::ssl::context> tls;
    tcp::acceptor acceptor{io};
    std::thread thread;
    LoopHook loopHook;
    uint16_t port = 0;
    bool stopped = false;

    net::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(useTuple);
            if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;  // e.g. too many open files: the next accept may work
            socket.set_option(tcp::no_delay(true), ec);
            if (tls) {
                net::co_spawn(io, serveTls(hub, TlsStream(std::move(socket), *tls)), net::detached);
            } else {
                net::co_spawn(io, serveHttp(hub, PlainStream(std::move(socket))), net::detached);
            }
        }
    }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() { stop(); }

// A failure returns before the thread exists and before the "listening" line is logged, so
// dropping impl is all the cleanup and the sink has heard nothing.
Result<std::unique_ptr<Relay>> Relay::start(Options opts, LineSink sink, LoopHook loop) {
    auto impl = std::make_unique<Impl>(std::move(opts), std::move(sink));
    impl->loopHook = std::move(loop);
    const Options& o = impl->hub.opts;
    if (auto st = impl->hub.loadState(); !st) return std::unexpected(st.error());
    if (!o.TLSCertFile.empty()) {
        impl->tls.emplace(net::ssl::context::tls_server);
        beast::error_code ec;
        impl->tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                               net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                               net::ssl::context::no_tlsv1_1);
        impl->tls->use_certificate_chain_file(o.TLSCertFile, ec);
        if (ec) return fail(cat("tls certificate ", o.TLSCertFile, ": ", ec.message()));
        impl->tls->use_private_key_file(o.TLSKeyFile, net::ssl::context::pem, ec);
        if (ec) return fail(cat("tls key ", o.TLSKeyFile, ": ", ec.message()));
    }
    beast::error_code ec;
    auto address = net::ip::make_address(o.ListenHost, ec);
    if (ec) return fail(cat("listen address ", o.ListenHost, ": ", ec.message()));
    tcp::endpoint ep(address, o.ListenPort);
    auto& acc = impl->acceptor;
    if (acc.open(ep.protocol(), ec); ec) return fail(cat("listen: ", ec.message()));
    acc.set_option(net::socket_base::reuse_address(true), ec);
    if (acc.bind(ep, ec); ec)
        return fail(cat("listen on ", o.ListenHost, ":", o.ListenPort, ": ", ec.message()));
    if (acc.listen(net::socket_base::max_listen_connections, ec); ec)
        return fail(cat("listen: ", ec.message()));
    // Asked from the socket, because with ListenPort 0 the system picks the port.
    impl->port = acc.local_endpoint().port();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    impl->hub.baseURL = cat(impl->tls ? "https" : "http", "://", host, ":", impl->port);

    json::object line;
    line["event"] = "listening";
    line["url"] = impl->hub.baseURL;
    // The socket is listening already, so a program that reacts to this line can connect and waits
    // in the backlog until the thread runs. The sink is called on the caller's thread here.
    impl->hub.log(line);

    // Queued now and run by the thread; it also gives io.run() work, without which run() would
    // return at once.
    net::co_spawn(impl->io, impl->acceptLoop(), net::detached);
    impl->hub.sweep.start(impl->io.get_executor());
    if (impl->loopHook) impl->loopHook(&impl->io);
    // The pointer stays good when impl moves into the Relay, since the Impl itself stays put;
    // stop() joins the thread before it is destroyed.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

const std::string& Relay::url() const { return impl_->hub.baseURL; }
uint16_t Relay::port() const { return impl_->port; }

// The order matters: once the thread is joined nothing runs on the loop, so the calling thread can
// take the hub and the sockets apart. Calling this from the relay's own thread would make it join
// itself. The stopped flag lets the destructor's call after an explicit stop() return at once.
void Relay::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->loopHook) impl_->loopHook(nullptr);
    impl_->hub.sweep.stop();  // its timer belongs to io
    // The tunnels' sockets belong to io: release them while it still exists.
    // Coroutine frames still holding them go when io is destroyed.
    impl_->hub.tunnels.clear();
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

}  // namespace quillfen::relay
