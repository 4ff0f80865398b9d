/*
 * Runs a real relay inside the test process and talks to it over loopback. RunningRelay starts it
 * on a free port and sends its log lines to a LineLog, where tests wait for events. httpRequest
 * opens a new connection for each call, and login and jwtPayload build on it to get and read
 * tokens. TunnelClient keeps one WebSocket whose event loop turns only inside its own methods:
 * connect comes first, then authenticate, then reads and writes. Setup steps such as start and
 * login throw on failure, while the tunnel's methods return the error.
 */
#include "tests/relay/harness.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <stdexcept>

#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "daemon/util/ascii.hpp"
#include "daemon/util/base64.hpp"

namespace quillfen::relaytest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

relay::LineSink LineLog::sink() {
    // The returned function holds a pointer to this log, so the log must outlive the relay that
    // writes to it. A line that isn't a JSON object throws, which makes the log's format part of
    // what the tests check.
    return [this](std::string_view line) {
        auto obj = json::parseObject(line);
        if (!obj) throw std::runtime_error("relay wrote a line that is not a JSON object: " + std::string(line));
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(*obj));
        cv_.notify_all();
    };
}

// Returns a copy of the earliest stored line with this event that the filter accepts, or nullopt
// after the timeout. Lines that came before the call count too, so an event can't be missed by
// asking late. The filter runs while the mutex is held and must not call back into the log.
std::optional<json::object> LineLog::waitFor(const std::string& event,
                                             const std::function<bool(const json::object&)>& pred,
                                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<json::object> found;
    cv_.wait_for(lock, timeout, [&] {
        for (const auto& l : lines_) {
            auto it = l.find("event");
            if (it != l.end() && it->value() == event.c_str() && (!pred || pred(l))) {
                found = l;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool LineLog::waitForCount(const std::string& event, size_t n,
                           const std::function<bool(const json::object&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        // Counted afresh at every wake-up over all lines so far. More than n matches also pass,
        // and n = 0 is true at once.
        size_t found = 0;
        for (const auto& l : lines_)
            if (auto it = l.find("event"); it != l.end() && it->value() == event.c_str() && (!pred || pred(l)))
                ++found;
        return found >= n;
    });
}

// Looks at the lines present now without waiting. To show that something did not happen, first
// wait for a later event.
size_t LineLog::count(const std::string& event) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
        if (auto it = l.find("event"); it != l.end() && it->value() == event.c_str()) ++n;
    return n;
}

// Overrides the address in the options: loopback, and port 0 so that the system picks a free port
// and relays can run side by side. The real port is known after the start, which is why the URL is
// read last.
RunningRelay::RunningRelay(relay::Options opts) {
    opts.ListenHost = "127.0.0.1";
    opts.ListenPort = 0;
    auto r = relay::Relay::start(std::move(opts), log->sink());
    if (!r) throw std::runtime_error("relay did not start: " + r.error().text());
    relay = std::move(*r);
    url = relay->url();
}

relay::Options standardOptions() {
    relay::Options o;
    // The order matters: endpoints with an empty owner fall to the first user, so dev gets
    // payments and orders while ops gets alerts.
    o.Users = {{"dev@example.com", "s3cret"}, {"ops@example.com", "hunter2"}};
    o.Endpoints = {{"payments", ""}, {"orders", ""}, {"alerts", "ops@example.com"}};
    return o;
}

namespace {

// Splits a base URL for the resolver and the Host header. The port comes back empty if the URL
// doesn't name one.
std::pair<std::string, std::string> hostPort(const std::string& baseURL) {
    auto u = boost::urls::parse_absolute_uri(baseURL);
    if (!u) throw std::runtime_error("bad base URL " + baseURL);
    return {std::string(u->host()), std::string(u->port())};
}

}  // namespace

// Sends one blocking request and returns the whole answer, whatever its status. Failures to
// resolve, connect, write or read throw, since these calls are made without an error code.
HttpReply httpRequest(const std::string& baseURL, const std::string& method, const std::string& target,
                      const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
    auto [host, port] = hostPort(baseURL);
    net::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve(host, port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    // A method that Beast doesn't know would lose its name in the conversion, so the original text
    // is put back.
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, host + ":" + port);
    for (const auto& [n, v] : headers) req.set(n, v);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises the parser's limit to 64 MiB, so that large webhook answers don't fail here.
    parser.body_limit(64 * 1024 * 1024);
    // An answer to HEAD may state a length but has no body; without this the read would wait for
    // bytes that never come.
    if (req.method() == http::verb::head) parser.skip(true);
    http::read(stream, buffer, parser);
    auto res = parser.release();
    HttpReply out;
    out.Status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        // Names are stored in lower case, so tests look up "content-type". A name that repeats
        // keeps its first value.
        out.Headers.emplace(ascii::toLower(f.name_string()), std::string(f.value()));
    }
    out.Body = res.body();
    beast::error_code ec;
    // The answer is complete at this point, so an error from a peer that has already closed is
    // ignored.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
}

// Signs in and returns the three token strings. Anything but a 200 answer with all of them throws,
// so callers needn't check for empty fields.
Tokens login(const std::string& baseURL, const std::string& email, const std::string& password) {
    json::object req;
    req["email"] = email;
    req["password"] = password;
    auto res = httpRequest(baseURL, "POST", "/v1/auth/login", json::write(req), {{"Content-Type", "application/json"}});
    if (res.Status != 200) throw std::runtime_error("login answered " + std::to_string(res.Status) + ": " + res.Body);
    auto obj = json::parseObject(res.Body);
    const json::object* data = nullptr;
    Tokens t;
    if (!obj || !json::readObject(*obj, "data", data) || !data || !json::readString(*data, "access_token", t.Access) ||
        !json::readString(*data, "refresh_token", t.Refresh) || !json::readString(*data, "expires_at", t.ExpiresAt))
        throw std::runtime_error("login answer does not hold tokens: " + res.Body);
    return t;
}

// Reads the claims from the middle part of a token and doesn't check the signature. In "aa.bbb.cc"
// the dots are at 2 and 6, so three characters are taken from position 3.
json::object jwtPayload(const std::string& token) {
    auto dot1 = token.find('.');
    auto dot2 = token.find('.', dot1 + 1);
    auto bytes = base64::decodeUrlRaw(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!bytes) throw std::runtime_error("token payload is not Base64: " + token);
    auto obj = json::parseObject(*bytes);
    if (!obj) throw std::runtime_error("token payload is not a JSON object: " + *bytes);
    return *obj;
}

// Holds the connection's state at a fixed address, which the handlers point to. The io_context is
// declared before the stream so that it is destroyed after it.
struct TunnelClient::Impl {
    net::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    // True while a read is under way in Beast, which allows one at a time.
    bool reading = false;
    // A finished read that no caller has taken yet.
    std::optional<Result<std::string>> readResult;
    int pings = 0;
    int pongs = 0;

    // Runs the loop until `done` or the deadline; false on the deadline.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            // The context stops when it runs out of work, and a stopped context runs no handlers
            // until it is restarted.
            io.restart();
            // Runs one handler at most, so the condition is checked again after each and nothing
            // more is handled than needed.
            io.run_one_for(left);
        }
        return true;
    }
};

Result<std::unique_ptr<TunnelClient>> TunnelClient::connect(
    const std::string& baseURL, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers) {
    auto [host, port] = hostPort(baseURL);
    auto c = std::unique_ptr<TunnelClient>(new TunnelClient());
    c->impl_ = std::make_unique<Impl>();
    auto& ws = c->impl_->ws;
    beast::error_code ec;
    tcp::resolver resolver(c->impl_->io);
    auto results = resolver.resolve(host, port, ec);
    if (ec) return fail("resolve: " + ec.message());
    beast::get_lowest_layer(ws).connect(results, ec);
    if (ec) return fail("connect: " + ec.message());
    // The decorator takes its own copy of the headers and adds them to the upgrade request that
    // handshake sends below.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [n, v] : headers) req.set(n, v);
    }));
    Impl* impl = c->impl_.get();
    // Counts the control frames that come in. It has to be set before the handshake, so that no
    // early ping is missed, and it holds the Impl because that address stays put when the owning
    // pointer is returned.
    ws.control_callback([impl](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++impl->pings;
        if (kind == websocket::frame_type::pong) ++impl->pongs;
    });
    websocket::response_type res;
    ws.handshake(res, host + ":" + port, target, ec);
    // The number in parentheses is the HTTP status, which tells a test why an upgrade was refused.
    if (ec) return fail("handshake: " + ec.message() + " (" + std::to_string(res.result_int()) + ")");
    ws.text(true);
    return c;
}

TunnelClient::~TunnelClient() {
    if (!impl_) return;
    beast::error_code ec;
    // Drops the TCP connection without a close frame, so the relay sees an abrupt end unless
    // close() was called before.
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

Status TunnelClient::send(const std::string& text) {
    std::optional<beast::error_code> done;
    // Started as an asynchronous write so that the wait can have a deadline. While the loop turns,
    // a read left over from an earlier timeout may finish too; its message is kept in readResult.
    impl_->ws.async_write(net::buffer(text), [&](beast::error_code ec, size_t) { done = ec; });
    if (!impl_->runUntil([&] { return done.has_value(); }, 10s)) return fail("write timeout");
    if (*done) return fail("write: " + done->message());
    return {};
}

// Sends the auth message and doesn't wait for the answer, so a test can look at a refusal itself.
Status TunnelClient::sendAuth(const std::string& token, const std::string& daemonId) {
    daemon::authMessage m;
    m.Token = token;
    m.DaemonID = daemonId;
    m.Info.Hostname = "test-host";
    return send(daemon::encodeAuthMessage(m));
}

Result<std::string> TunnelClient::read(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    // A read that timed out stays pending, so the next call waits for that same read instead of
    // starting a second one. A message that arrives between two calls is therefore not lost.
    if (!s.reading && !s.readResult) {
        s.reading = true;
        s.ws.async_read(s.buffer, [&s](beast::error_code ec, size_t) {
            s.reading = false;
            // A close by the peer becomes an error text with its code and reason, such as "closed:
            // 1000 bye".
            if (ec == websocket::error::closed) {
                auto r = s.ws.reason();
                s.readResult = fail("closed: " + std::to_string(r.code) + " " +
                                    std::string(r.reason.data(), r.reason.size()));
            } else if (ec) {
                s.readResult = fail(ec.message());
            } else {
                s.readResult = beast::buffers_to_string(s.buffer.data());
                // Beast appends to the buffer, so without this the next message would begin with
                // the text of this one.
                s.buffer.consume(s.buffer.size());
            }
        });
    }
    if (!s.runUntil([&s] { return s.readResult.has_value(); }, timeout)) return fail("timeout");
    auto out = std::move(*s.readResult);
    // Clears the slot, so that the next call starts a new read and doesn't return the same message
    // again.
    s.readResult.reset();
    return out;
}

// Reads until a message of the given type arrives and drops the others, so a test must ask for
// types in the order they come. The timeout covers the whole search and not each message.
Result<json::object> TunnelClient::readType(const std::string& type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("timeout");
        auto raw = read(left);
        if (!raw) return std::unexpected(raw.error());
        auto obj = json::parseObject(*raw);
        if (!obj) return std::unexpected(obj.error());
        // Stays empty when a message has no readable type, so that message is skipped like one of
        // another type.
        std::string t;
        (void)json::readString(*obj, "type", t);
        if (t == type) return *obj;
    }
}

Result<json::object> TunnelClient::authenticate(const std::string& token, const std::string& daemonId) {
    if (auto st = sendAuth(token, daemonId); !st) return std::unexpected(st.error());
    // The first message after the auth must be the answer; one of another type fails and is not
    // skipped.
    auto raw = read();
    if (!raw) return std::unexpected(raw.error());
    auto ok = daemon::parseAuthOKMessage(*raw);
    if (!ok) return std::unexpected(ok.error());
    if (ok->Type != "auth_ok") return fail("expected auth_ok, got " + *raw);
    // Keeps the session key for later use by this client. The caller gets the whole message as
    // JSON, with fields the parsed form may not hold.
    key_ = daemon::decodeSessionKey(ok->SessionKey);
    return json::parseObject(*raw);
}

// The counts grow while a read is pending and the loop turns, so a test has to be inside a call
// such as read() for frames to be counted.
int TunnelClient::pingFrames() const { return impl_->pings; }
int TunnelClient::pongFrames() const { return impl_->pongs; }

Status TunnelClient::sendPingFrame() {
    // Waits until the ping has been written and not for its pong, which a later read picks up.
    std::optional<beast::error_code> done;
    impl_->ws.async_ping({}, [&](beast::error_code ec) { done = ec; });
    if (!impl_->runUntil([&] { return done.has_value(); }, 10s)) return fail("ping timeout");
    if (*done) return fail("ping: " + done->message());
    return {};
}

void TunnelClient::close() {
    std::optional<beast::error_code> done;
    impl_->ws.async_close(websocket::close_code::normal, [&](beast::error_code ec) { done = ec; });
    // Gives the closing handshake five seconds and ignores the outcome, since the peer may already
    // be gone.
    impl_->runUntil([&] { return done.has_value(); }, 5s);
}

}  // namespace quillfen::relaytest
