// WebSocket dial and connection on Boost.Beast. All Beast and coroutine code
// of the connection lives in this one translation unit.
#include "daemon/net/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <deque>
#include <set>

#include "daemon/os/tls_trust.hpp"
#include "daemon/util/base64.hpp"
#include "daemon/util/http_names.hpp"

namespace quillfen::daemon::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = WsConnection::Clock;

constexpr auto kAwait = asio::use_awaitable;

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return out;
}

std::string closeCodeName(unsigned code) {
    switch (code) {
        case 1000: return "normal";
        case 1001: return "going away";
        case 1002: return "protocol error";
        case 1003: return "unsupported data";
        case 1005: return "no status";
        case 1006: return "abnormal closure";
        case 1007: return "invalid payload data";
        case 1008: return "policy violation";
        case 1009: return "message too big";
        case 1010: return "mandatory extension missing";
        case 1011: return "internal server error";
        case 1012: return "service restart";
        case 1013: return "try again later";
        case 1015: return "TLS handshake error";
        default: return {};
    }
}

// "websocket: close 1008 (policy violation): auth_failed"
std::string closeText(unsigned code, std::string_view reason) {
    std::string out = "websocket: close " + std::to_string(code);
    std::string name = closeCodeName(code);
    if (!name.empty()) out += " (" + name + ")";
    if (!reason.empty()) {
        out += ": ";
        out += reason;
    }
    return out;
}

enum class FrameKind { text, binary, ping };

// The parts of a connection that do not depend on the stream type: read
// deadline, write turns, error bookkeeping.
class ConnBase : public WsConnection, public std::enable_shared_from_this<ConnBase> {
public:
    explicit ConnBase(const asio::any_io_executor& ex) : ex_(ex), readTimer_(ex) {}

    asio::awaitable<Result<WsMessage>> read() override {
        auto self = shared_from_this();
        if (readErr_) co_return fail(*readErr_);
        if (closed_) co_return failRead(Error("connection closed"));
        if (readDeadline_ && Clock::now() >= *readDeadline_) {
            dropAfterReadTimeout();
            co_return failRead(Error("i/o timeout"));
        }
        reading_ = true;
        readTimedOut_ = false;
        armReadTimer();
        beast::flat_buffer buffer;
        auto [ec, text] = co_await readFrame(buffer);
        reading_ = false;
        armReadTimer();  // disarms
        if (!ec) co_return WsMessage{text, beast::buffers_to_string(buffer.data())};
        co_return failRead(Error(readFailureText(ec)));
    }

    void setReadDeadline(Clock::time_point deadline) override {
        readDeadline_ = deadline;
        armReadTimer();
    }

    void clearReadDeadline() override {
        readDeadline_.reset();
        armReadTimer();
    }

    void setPongHandler(std::function<void(std::string_view)> handler) override { pongHandler_ = std::move(handler); }

    asio::awaitable<Status> writeText(std::string data) override {
        co_return co_await writeFrame(FrameKind::text, std::move(data), std::nullopt);
    }

    asio::awaitable<Status> writeBinary(std::string data) override {
        co_return co_await writeFrame(FrameKind::binary, std::move(data), std::nullopt);
    }

    asio::awaitable<Status> ping(std::string payload, std::chrono::milliseconds limit) override {
        if (payload.size() > 125) co_return fail("ping payload longer than 125 bytes");
        co_return co_await writeFrame(FrameKind::ping, std::move(payload), Clock::now() + limit);
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        pongHandler_ = nullptr;  // it may hold the connection: break the cycle
        readDeadline_.reset();
        armReadTimer();
        shutTransport();
        wakeAllTurns();
    }

    bool isClosed() const override { return closed_; }

protected:
    // Reads one data message into `buffer`; says whether it was text.
    virtual asio::awaitable<std::pair<error_code, bool>> readFrame(beast::flat_buffer& buffer) = 0;
    virtual asio::awaitable<error_code> sendFrame(FrameKind kind, const std::string& data) = 0;
    // Closes the TCP socket under the stream; pending operations fail.
    virtual void shutTransport() = 0;

    // Called by the stream for every control frame read.
    void onControlFrame(websocket::frame_type kind, std::string_view payload, const websocket::close_reason& reason) {
        if (kind == websocket::frame_type::pong) {
            // A copy, so the handler may close the connection (which drops it).
            if (auto handler = pongHandler_) handler(payload);
        } else if (kind == websocket::frame_type::close) {
            closeReceived_ = true;
            closeCode_ = reason.code == websocket::close_code::none ? 1005u : unsigned(reason.code);
            closeReason_ = std::string(reason.reason.data(), reason.reason.size());
        }
    }

    asio::any_io_executor ex_;

private:
    // One writer waiting for its turn.
    struct Turn {
        explicit Turn(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        bool granted = false;
    };

    // A frame written under a deadline, as its own task so the writer can
    // stop waiting for it.
    struct TimedWrite {
        explicit TimedWrite(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        bool done = false;
        error_code ec;
    };

    Result<WsMessage> failRead(Error e) {
        readErr_ = e;
        return std::unexpected(std::move(e));
    }

    std::string readFailureText(const error_code& ec) const {
        if (closeReceived_) return closeText(closeCode_, closeReason_);
        if (readTimedOut_) return "i/o timeout";
        if (closed_) return "connection closed";
        if (ec == asio::error::eof || ec == websocket::error::closed || ec == ssl::error::stream_truncated ||
            ec == asio::error::connection_reset)
            return closeText(1006, "unexpected EOF");
        return ec.message();
    }

    // Points the read timer at the deadline while a read is pending.
    void armReadTimer() {
        ++timerGeneration_;
        if (!reading_ || !readDeadline_) {
            readTimer_.cancel();
            return;
        }
        readTimer_.expires_at(*readDeadline_);
        std::weak_ptr<ConnBase> weak = weak_from_this();
        readTimer_.async_wait([weak, generation = timerGeneration_](error_code ec) {
            auto self = weak.lock();
            if (!self || ec || generation != self->timerGeneration_ || !self->reading_) return;
            self->readTimedOut_ = true;
            self->dropAfterReadTimeout();
        });
    }

    // A read cut off mid-frame leaves the stream unusable: the connection is
    // dropped, and writers learn that it is closed.
    void dropAfterReadTimeout() {
        if (!writeErr_) writeErr_ = Error("connection closed");
        shutTransport();
        wakeAllTurns();
    }

    std::optional<Error> writeBlocked() const {
        if (closed_) return Error("connection closed");
        return writeErr_;
    }

    Error writeFailed(const error_code& ec) {
        if (!writeErr_) writeErr_ = closed_ ? Error("connection closed") : Error(ec.message());
        return *writeErr_;
    }

    void passTurn() {
        if (!turns_.empty()) {
            auto next = turns_.front();
            turns_.pop_front();
            next->granted = true;
            next->timer.cancel();
            return;
        }
        writing_ = false;
    }

    // Wakes every waiting writer without a turn; they find writing finished.
    void wakeAllTurns() {
        auto waiting = std::move(turns_);
        turns_.clear();
        for (auto& t : waiting) t->timer.cancel();
    }

    asio::awaitable<Status> writeFrame(FrameKind kind, std::string data, std::optional<Clock::time_point> deadline) {
        auto self = shared_from_this();
        if (auto e = writeBlocked()) co_return fail(*e);
        if (writing_) {
            auto turn = std::make_shared<Turn>(ex_);
            turn->timer.expires_at(deadline.value_or(Clock::time_point::max()));
            turns_.push_back(turn);
            error_code ec;
            co_await turn->timer.async_wait(asio::redirect_error(kAwait, ec));
            if (!turn->granted) {
                std::erase(turns_, turn);
                if (auto e = writeBlocked()) co_return fail(*e);
                co_return fail("i/o timeout");
            }
        } else {
            writing_ = true;
        }
        if (auto e = writeBlocked()) {
            passTurn();
            co_return fail(*e);
        }

        if (!deadline) {
            error_code ec = co_await sendFrame(kind, data);
            passTurn();
            if (ec) co_return fail(writeFailed(ec));
            co_return Status{};
        }

        auto op = std::make_shared<TimedWrite>(ex_);
        op->timer.expires_at(*deadline);
        asio::co_spawn(ex_, timedSend(self, op, kind, std::move(data)), asio::detached);
        if (!op->done) {
            error_code ec;
            co_await op->timer.async_wait(asio::redirect_error(kAwait, ec));
        }
        if (op->done) {
            if (op->ec) co_return fail(writeFailed(op->ec));
            co_return Status{};
        }
        // The frame is still going out: the connection can take no other
        // frame after it, so writing on it ends here.
        if (!writeErr_) writeErr_ = Error("i/o timeout");
        wakeAllTurns();
        co_return fail("i/o timeout");
    }

    static asio::awaitable<void> timedSend(std::shared_ptr<ConnBase> self, std::shared_ptr<TimedWrite> op, FrameKind kind,
                                           std::string data) {
        op->ec = co_await self->sendFrame(kind, data);
        op->done = true;
        op->timer.cancel();
        if (op->ec) self->writeFailed(op->ec);
        self->passTurn();
    }

    asio::steady_timer readTimer_;
    std::optional<Clock::time_point> readDeadline_;
    uint64_t timerGeneration_ = 0;
    bool reading_ = false;
    bool readTimedOut_ = false;
    std::optional<Error> readErr_;

    bool closeReceived_ = false;
    unsigned closeCode_ = 0;
    std::string closeReason_;
    std::function<void(std::string_view)> pongHandler_;

    bool writing_ = false;
    std::deque<std::shared_ptr<Turn>> turns_;
    std::optional<Error> writeErr_;

protected:
    bool closed_ = false;
};

using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;

template <class Stream>
class Conn final : public ConnBase {
public:
    static constexpr bool tls = std::is_same_v<Stream, TlsStream>;

    explicit Conn(const asio::any_io_executor& ex)
        requires(!tls)
        : ConnBase(ex), ws_(ex) {}

    Conn(const asio::any_io_executor& ex, std::unique_ptr<ssl::context> ctx)
        requires(tls)
        : ConnBase(ex), ctx_(std::move(ctx)), ws_(ex, *ctx_) {}

    ~Conn() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    websocket::stream<Stream>& ws() { return ws_; }
    tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

    // Settings once the upgrade is through.
    void opened() {
        ws_.read_message_max(0);  // no limit
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(5);  // bounds the closing handshake
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            onControlFrame(kind, std::string_view(payload.data(), payload.size()), ws_.reason());
        });
    }

protected:
    asio::awaitable<std::pair<error_code, bool>> readFrame(beast::flat_buffer& buffer) override {
        error_code ec;
        co_await ws_.async_read(buffer, asio::redirect_error(kAwait, ec));
        co_return std::pair{ec, ws_.got_text()};
    }

    asio::awaitable<error_code> sendFrame(FrameKind kind, const std::string& data) override {
        error_code ec;
        if (kind == FrameKind::ping) {
            co_await ws_.async_ping(websocket::ping_data(data.data(), data.size()), asio::redirect_error(kAwait, ec));
        } else {
            ws_.text(kind == FrameKind::text);
            co_await ws_.async_write(asio::buffer(data), asio::redirect_error(kAwait, ec));
        }
        co_return ec;
    }

    void shutTransport() override {
        error_code ignored;
        socket().close(ignored);
    }

private:
    std::unique_ptr<ssl::context> ctx_;  // outlives the stream that uses it
    websocket::stream<Stream> ws_;
};

// --- dialling ---------------------------------------------------------------

struct DialTarget {
    bool tls = false;
    std::string host;        // without brackets
    uint16_t port = 0;
    std::string hostHeader;  // host[:port] as the Host header wants it
    std::string authority;   // host:port for CONNECT
    std::string target;      // path and query
};

Result<DialTarget> parseTarget(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail("invalid URL \"" + url + "\": " + parsed.error().message());
    DialTarget t;
    std::string scheme = lowerAscii(parsed->scheme());
    if (scheme != "ws" && scheme != "wss") return fail("invalid URL \"" + url + "\": unsupported scheme \"" + scheme + "\"");
    t.tls = scheme == "wss";
    t.host = std::string(parsed->encoded_host_address());
    bool v6 = t.host.size() >= 2 && t.host.front() == '[';
    if (v6) t.host = t.host.substr(1, t.host.size() - 2);
    if (t.host.empty()) return fail("invalid URL \"" + url + "\": missing host");
    uint16_t defaultPort = t.tls ? 443 : 80;
    t.port = parsed->has_port() ? parsed->port_number() : defaultPort;
    if (t.port == 0) return fail("invalid URL \"" + url + "\": bad port");
    std::string bracketed = v6 ? "[" + t.host + "]" : t.host;
    t.authority = bracketed + ":" + std::to_string(t.port);
    t.hostHeader = t.port == defaultPort ? bracketed : t.authority;
    t.target = std::string(parsed->encoded_path());
    if (t.target.empty()) t.target = "/";
    if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
    return t;
}

struct DialState {
    explicit DialState(const asio::any_io_executor& ex) : timer(ex), resolver(ex) {}
    asio::steady_timer timer;
    tcp::resolver resolver;
    bool done = false;
    bool abandoned = false;  // the time limit passed first
    std::optional<Result<std::shared_ptr<WsConnection>>> result;
    std::shared_ptr<ConnBase> conn;  // the connection being built
};

void settle(DialState& state, Result<std::shared_ptr<WsConnection>> result) {
    if (state.abandoned) {
        if (state.conn) state.conn->close();
        return;
    }
    state.result = std::move(result);
    state.done = true;
    state.timer.cancel();
}

// Asks the proxy for a tunnel to the target; on success the socket carries
// the target's bytes.
asio::awaitable<Status> openTunnel(tcp::socket& socket, const DialTarget& target, const ProxyEndpoint& proxy) {
    std::string request = "CONNECT " + target.authority + " HTTP/1.1\r\nHost: " + target.authority + "\r\n";
    if (proxy.hasCredentials)
        request += "Proxy-Authorization: Basic " + base64::encodeStd(proxy.user + ":" + proxy.password) + "\r\n";
    request += "\r\n";
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(kAwait, ec));
    if (ec) co_return fail("proxy CONNECT: " + ec.message());
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    co_await beast::http::async_read(socket, buffer, parser, asio::redirect_error(kAwait, ec));
    if (ec) co_return fail("proxy CONNECT: " + ec.message());
    const auto& res = parser.get();
    if (res.result_int() / 100 != 2) {
        co_return fail("proxy CONNECT refused: HTTP " + std::to_string(res.result_int()) + " " +
                       std::string(res.reason().data(), res.reason().size()));
    }
    if (buffer.size() != 0) co_return fail("proxy CONNECT: unexpected data after the proxy's answer");
    co_return Status{};
}

template <class Stream>
asio::awaitable<void> dialSteps(std::shared_ptr<DialState> state, DialTarget target, std::optional<ProxyEndpoint> proxy,
                                WsDialOptions options) {
    using C = Conn<Stream>;
    auto ex = state->timer.get_executor();
    std::shared_ptr<C> conn;
    if constexpr (C::tls) {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        error_code ec;
        if (options.caFile.empty()) {
            if (Status trust = os::trustSystemAuthorities(*ctx); !trust) co_return settle(*state, fail(trust.error()));
        } else {
            ctx->load_verify_file(options.caFile, ec);
            if (ec) co_return settle(*state, fail("tls: cannot load " + options.caFile + ": " + ec.message()));
        }
        ctx->set_verify_mode(ssl::verify_peer);
        conn = std::make_shared<C>(ex, std::move(ctx));
    } else {
        conn = std::make_shared<C>(ex);
    }
    state->conn = conn;

    const std::string& host = proxy ? proxy->host : target.host;
    uint16_t port = proxy ? proxy->port : target.port;
    std::string where = proxy ? "proxy " : "";
    error_code ec;
    // (No temporaries beside a co_await: GCC 12 may destroy them twice.)
    const std::string service = std::to_string(port);
    auto endpoints = co_await state->resolver.async_resolve(host, service, asio::redirect_error(kAwait, ec));
    if (state->abandoned) co_return;
    if (ec) co_return settle(*state, fail("lookup " + where + host + ": " + ec.message()));

    co_await asio::async_connect(conn->socket(), endpoints, asio::redirect_error(kAwait, ec));
    if (state->abandoned) co_return;
    std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    if (ec) co_return settle(*state, fail("connect " + where + shown + ": " + ec.message()));
    conn->socket().set_option(tcp::no_delay(true), ec);

    if (proxy) {
        Status tunnel = co_await openTunnel(conn->socket(), target, *proxy);
        if (state->abandoned) co_return;
        if (!tunnel) co_return settle(*state, std::unexpected(tunnel.error()));
    }

    auto& ws = conn->ws();
    if constexpr (C::tls) {
        auto& tlsStream = ws.next_layer();
        error_code addrEc;
        asio::ip::make_address(target.host, addrEc);
        if (addrEc) SSL_set_tlsext_host_name(tlsStream.native_handle(), target.host.c_str());  // SNI for names only
        tlsStream.set_verify_callback(ssl::host_name_verification(target.host));
        co_await tlsStream.async_handshake(ssl::stream_base::client, asio::redirect_error(kAwait, ec));
        if (state->abandoned) co_return;
        if (ec) co_return settle(*state, fail("tls handshake: " + ec.message()));
    }

    ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        std::set<std::string> given;
        for (const auto& [name, value] : headers) {
            if (given.insert(lowerAscii(name)).second) req.set(name, value);
            else req.insert(name, value);
        }
    }));
    websocket::response_type response;
    co_await ws.async_handshake(response, target.hostHeader, target.target, asio::redirect_error(kAwait, ec));
    if (state->abandoned) co_return;
    if (ec == websocket::error::upgrade_declined || (ec && response.result_int() != 0 && response.result_int() != 101)) {
        co_return settle(*state, fail("upgrade refused: HTTP " + std::to_string(response.result_int()) + " " +
                                          std::string(response.reason().data(), response.reason().size())));
    }
    if (ec) co_return settle(*state, fail("websocket handshake: " + ec.message()));
    conn->opened();
    settle(*state, std::shared_ptr<WsConnection>(conn));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WsConnection>>> dialWebSocket(std::string url, WsDialOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto target = parseTarget(url);
    if (!target) co_return std::unexpected(target.error());
    for (const auto& [name, value] : options.headers) {
        if (!http::isToken(name)) co_return fail("invalid header field name \"" + name + "\"");
        if (!http::isValidHeaderValue(value)) co_return fail("invalid header field value for \"" + name + "\"");
    }
    ProxySettings settings = options.proxy ? *options.proxy : ProxySettings::fromSystem();
    std::string proxyURL = settings.proxyFor(target->tls ? "wss" : "ws", target->host, target->port);
    std::optional<ProxyEndpoint> proxy;
    if (!proxyURL.empty()) {
        auto parsed = parseProxyURL(proxyURL);
        if (!parsed) co_return failWrap("proxy", parsed.error());
        proxy = *parsed;
    }

    auto state = std::make_shared<DialState>(ex);
    state->timer.expires_after(options.timeout);
    // The steps may settle before co_spawn returns (it can start them right
    // here), so the wait below only happens while they are still running.
    if (target->tls) {
        asio::co_spawn(ex, dialSteps<TlsStream>(state, *target, proxy, std::move(options)), asio::detached);
    } else {
        asio::co_spawn(ex, dialSteps<PlainStream>(state, *target, proxy, std::move(options)), asio::detached);
    }
    if (!state->done) {
        error_code ec;
        co_await state->timer.async_wait(asio::redirect_error(kAwait, ec));
    }
    if (state->done) co_return std::move(*state->result);
    // Out of time: stop the steps where they are; they end on their own.
    state->abandoned = true;
    state->resolver.cancel();
    if (state->conn) state->conn->close();
    co_return fail("i/o timeout");
}

}  // namespace quillfen::daemon::net
