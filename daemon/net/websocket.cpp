// WebSocket dial and connection: the opening handshake over Boost.Beast's
// HTTP, then frames of our own (daemon/net/ws_frame). All Beast and coroutine
// code of the connection lives in this one translation unit.
#include "daemon/net/websocket.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "daemon/net/ws_frame.hpp"
#include "daemon/os/tls_trust.hpp"
#include "daemon/util/ascii.hpp"
#include "daemon/util/base64.hpp"
#include "daemon/util/http_names.hpp"
#include "daemon/util/random.hpp"

namespace quillfen::daemon::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = WsConnection::Clock;

constexpr auto kAwait = asio::use_awaitable;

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

using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;
using wsframe::Item;
using wsframe::Opcode;

constexpr size_t kKeptWriteBytes = 1024 * 1024;  // a send buffer larger than this is released after use

// One connection after the upgrade, with framing of its own: one read buffer
// whose complete frames are all handled before the next read, and one write
// buffer that gathers the frames of every writer arriving while a send is
// out, so a burst of frames costs one read and one send.
//
// Writes: frames are appended (masked) to `out_`; when no send is out, the
// buffer goes at once as one send ("generation"); frames arriving meanwhile
// go together in the next one. Each writer waits for the generation that
// carries its frame. Control frames (pongs, pings) wait in `control_`, ahead
// of the data of the same send: data frames are whole messages, so a control
// frame may go between any two of them.
//
// Read deadline: one timer, re-armed only when it fires (for a deadline moved
// later meanwhile) or when the deadline moves earlier, so moving the deadline
// on every message costs no timer operation.
template <class Stream>
class Conn final : public WsConnection, public std::enable_shared_from_this<Conn<Stream>> {
public:
    static constexpr bool tls = std::is_same_v<Stream, TlsStream>;

    explicit Conn(const asio::any_io_executor& ex)
        requires(!tls)
        : ex_(ex), stream_(ex), deadlineTimer_(ex) {}

    Conn(const asio::any_io_executor& ex, std::unique_ptr<ssl::context> ctx)
        requires(tls)
        : ex_(ex), ctx_(std::move(ctx)), stream_(ex, *ctx_), deadlineTimer_(ex) {}

    ~Conn() override {
        error_code ignored;
        socket().close(ignored);
    }

    Stream& stream() { return stream_; }
    tcp::socket& socket() {
        if constexpr (tls) return stream_.next_layer();
        else return stream_;
    }

    // Once the upgrade is through; `early` holds bytes the server sent right
    // after its answer, read together with it.
    void opened(size_t maxMessage, std::string_view early) {
        reader_.emplace(wsframe::Role::Client, maxMessage);
        auto room = in_.prepare(early.size());
        std::memcpy(room.data(), early.data(), early.size());
        in_.commit(early.size());
    }

    asio::awaitable<Result<WsMessage>> read() override {
        auto self = this->shared_from_this();
        if (readErr_) co_return fail(*readErr_);
        if (closed_) co_return failRead(Error("connection closed"));
        if (readDeadline_ && Clock::now() >= *readDeadline_) {
            dropAfterReadTimeout();
            co_return failRead(Error("i/o timeout"));
        }
        for (;;) {
            size_t needed = 0;
            while (needed == 0) {
                size_t used = 0;
                Item item = reader_->next(in_.unread(), used);
                in_.consume(used);
                switch (item.kind) {
                    case Item::Kind::Message:
                        co_return WsMessage{item.text, std::move(item.data)};
                    case Item::Kind::Ping:
                        (void)queueControl(Opcode::Pong, item.data);
                        break;
                    case Item::Kind::Pong:
                        // A copy, so the handler may close the connection (which drops it).
                        if (auto handler = pongHandler_) handler(item.data);
                        if (closed_) co_return failRead(Error("connection closed"));
                        break;
                    case Item::Kind::Close:
                        // Answered with the same code; the read ends once the
                        // answer is out, and the connection with it.
                        co_await closeAfter(item.code == 1005 ? 0 : item.code, item.data, true);
                        co_return failRead(Error(closeText(item.code, item.data)));
                    case Item::Kind::Error: {
                        co_await closeAfter(item.code, {}, false);
                        std::string text = item.error == websocket::error::message_too_big
                                               ? "websocket: message larger than " +
                                                     std::to_string(reader_->maxMessage()) + " bytes"
                                               : item.error.message();
                        co_return failRead(Error(std::move(text)));
                    }
                    case Item::Kind::NeedMore:
                        needed = item.needed;
                        break;
                }
            }
            auto room = in_.prepare(needed);
            reading_ = true;
            readTimedOut_ = false;
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                            asio::as_tuple(kAwait));
            reading_ = false;
            if (ec) co_return failRead(Error(readFailureText(ec)));
            in_.commit(n);
        }
    }

    void setReadDeadline(Clock::time_point deadline) override {
        readDeadline_ = deadline;
        if (!closed_ && (!timerArmed_ || deadline < timerAt_)) armTimer(deadline);
    }

    void clearReadDeadline() override { readDeadline_.reset(); }

    void setPongHandler(std::function<void(std::string_view)> handler) override { pongHandler_ = std::move(handler); }

    asio::awaitable<Status> writeText(std::string data) override { return writeData(Opcode::Text, std::move(data)); }
    asio::awaitable<Status> writeBinary(std::string data) override { return writeData(Opcode::Binary, std::move(data)); }

    asio::awaitable<Status> ping(std::string payload, std::chrono::milliseconds limit) override {
        auto self = this->shared_from_this();
        if (payload.size() > wsframe::kMaxControlPayload) co_return fail("ping payload longer than 125 bytes");
        if (auto e = writeBlocked()) co_return fail(*e);
        uint64_t id = 0;
        const uint64_t gen = nextGen_;  // the send that takes the frame (it may start right here)
        if (Status queued = queueControl(Opcode::Ping, payload, &id); !queued) co_return queued;

        struct Wait {
            explicit Wait(const asio::any_io_executor& ex) : timer(ex) {}
            asio::steady_timer timer;
            bool done = false;
        };
        auto wait = std::make_shared<Wait>(ex_);
        wait->timer.expires_after(limit);
        waiters_.push_back({gen, asio::any_completion_handler<void()>([wait] {
                                wait->done = true;
                                wait->timer.cancel();
                            })});
        error_code ignored;
        co_await wait->timer.async_wait(asio::redirect_error(kAwait, ignored));
        if (wait->done || sentGen_ >= gen) co_return outcome(gen);
        // Out of time. A frame still waiting is taken back; one that started
        // to go out cannot be, so writing on the connection ends there.
        auto waiting = std::find_if(control_.begin(), control_.end(), [id](const Control& c) { return c.id == id; });
        if (waiting != control_.end()) {
            control_.erase(waiting);
            co_return fail("i/o timeout");
        }
        if (!writeErr_) writeErr_ = Error("i/o timeout");
        wakeAll();
        co_return fail("i/o timeout");
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        pongHandler_ = nullptr;  // it may hold the connection: break the cycle
        readDeadline_.reset();
        deadlineTimer_.cancel();
        shutTransport();
        wakeAll();
    }

    bool isClosed() const override { return closed_; }

private:
    struct Waiter {
        uint64_t gen;  // the send that carries the waiter's frame
        asio::any_completion_handler<void()> wake;
    };
    struct Control {
        uint64_t id;
        std::string frame;
    };

    Result<WsMessage> failRead(Error e) {
        readErr_ = e;
        return std::unexpected(std::move(e));
    }

    std::string readFailureText(const error_code& ec) const {
        if (readTimedOut_) return "i/o timeout";
        if (closed_) return "connection closed";
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset)
            return closeText(1006, "unexpected EOF");
        return ec.message();
    }

    void armTimer(Clock::time_point at) {
        timerArmed_ = true;
        timerAt_ = at;
        deadlineTimer_.expires_at(at);
        std::weak_ptr<Conn> weak = this->weak_from_this();
        deadlineTimer_.async_wait([weak, generation = ++timerGeneration_](error_code ec) {
            auto self = weak.lock();
            if (!self || ec || generation != self->timerGeneration_) return;
            self->timerArmed_ = false;
            if (self->closed_ || !self->readDeadline_) return;
            if (Clock::now() < *self->readDeadline_) return self->armTimer(*self->readDeadline_);
            if (self->reading_) {  // a read not pending finds the deadline passed when it starts
                self->readTimedOut_ = true;
                self->dropAfterReadTimeout();
            }
        });
    }

    // A read cut off mid-frame leaves the stream unusable: the connection is
    // dropped, and writers learn that it is closed.
    void dropAfterReadTimeout() {
        if (!writeErr_) writeErr_ = Error("connection closed");
        shutTransport();
        wakeAll();
    }

    void shutTransport() {
        error_code ignored;
        socket().close(ignored);
    }

    std::optional<Error> writeBlocked() const {
        if (closed_ || closing_) return Error("connection closed");
        return writeErr_;
    }

    Status outcome(uint64_t gen) const {
        if (sentGen_ >= gen) return Status{};
        return fail(writeBlocked().value_or(Error("connection closed")));
    }

    // Four fresh random bytes per frame, from a pool filled 4 KiB at a time.
    Status nextMask(uint8_t* mask) {
        if (maskAt_ + 4 > maskPool_.size()) {
            auto fresh = randomBytes(4096);
            if (!fresh) return fail(fresh.error());
            maskPool_ = std::move(*fresh);
            maskAt_ = 0;
        }
        std::memcpy(mask, maskPool_.data() + maskAt_, 4);
        maskAt_ += 4;
        return Status{};
    }

    asio::awaitable<Status> writeData(Opcode op, std::string data) {
        auto self = this->shared_from_this();
        if (auto e = writeBlocked()) co_return fail(*e);
        uint8_t mask[4];
        if (Status ok = nextMask(mask); !ok) co_return ok;
        wsframe::appendFrame(out_, op, data, mask);
        const uint64_t gen = nextGen_;
        startSend();
        co_await waitFor(gen);
        co_return outcome(gen);
    }

    Status queueControl(Opcode op, std::string_view payload, uint64_t* id = nullptr) {
        if (writeBlocked()) return Status{};
        uint8_t mask[4];
        if (Status ok = nextMask(mask); !ok) return ok;
        Control c{++controlIds_, {}};
        wsframe::appendFrame(c.frame, op, payload, mask);
        if (id != nullptr) *id = c.id;
        control_.push_back(std::move(c));
        startSend();
        return Status{};
    }

    // After a close frame nothing else is written. One that answers the
    // peer's ends the connection once it is out. One of ours (a protocol
    // violation) waits, as Beast's client did, for the peer to end the
    // connection (its answering close frame and the end of the stream), at
    // most 5 seconds; the bytes meanwhile are dropped. Both wait as a read
    // would: the read deadline applies.
    asio::awaitable<void> closeAfter(uint16_t code, std::string_view reason, bool answering) {
        uint8_t mask[4];
        if (!writeBlocked() && nextMask(mask)) {
            wsframe::appendFrame(out_, Opcode::Close, wsframe::closePayload(code, reason), mask);
            closing_ = true;
            closeAnswering_ = answering;
            const uint64_t gen = nextGen_;
            startSend();
            reading_ = true;
            if (sendInFlight_) co_await waitFor(gen);
            if (!answering && sentGen_ >= gen && !closed_) {
                auto limit = Clock::now() + std::chrono::seconds(5);
                if (!readDeadline_ || *readDeadline_ > limit) setReadDeadline(limit);
                error_code ignored;
                socket().shutdown(tcp::socket::shutdown_send, ignored);
                for (;;) {
                    auto room = in_.prepare(1);
                    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                                    asio::as_tuple(kAwait));
                    if (ec) break;
                    in_.consume(in_.unread().size());
                }
            }
            reading_ = false;
        }
        closing_ = true;
        shutTransport();
        wakeAll();
    }

    auto waitFor(uint64_t gen) {
        return asio::async_initiate<decltype(kAwait), void()>(
            [this, gen](auto handler) { waiters_.push_back({gen, std::move(handler)}); }, kAwait);
    }

    // Hands everything queued to one send, unless a send is out already.
    void startSend() {
        if (sendInFlight_ || closed_ || writeErr_ || (out_.empty() && control_.empty())) return;
        sendingControl_.clear();
        for (const auto& c : control_) sendingControl_ += c.frame;
        control_.clear();
        sending_.swap(out_);
        out_.clear();
        sendInFlight_ = true;
        sendingGen_ = nextGen_++;
        std::array<asio::const_buffer, 2> buffers{asio::buffer(sendingControl_), asio::buffer(sending_)};
        std::weak_ptr<Conn> weak = this->weak_from_this();
        asio::async_write(stream_, buffers, [weak](error_code ec, size_t) {
            if (auto self = weak.lock()) self->sendDone(ec);
        });
    }

    void sendDone(error_code ec) {
        sendInFlight_ = false;
        if (sending_.capacity() > kKeptWriteBytes) std::string().swap(sending_);
        if (ec) {
            if (!writeErr_) writeErr_ = closed_ ? Error("connection closed") : Error(ec.message());
            wakeAll();
            return;
        }
        sentGen_ = sendingGen_;
        while (!waiters_.empty() && waiters_.front().gen <= sentGen_) {
            asio::post(ex_, std::move(waiters_.front().wake));
            waiters_.pop_front();
        }
        if (closing_ && out_.empty() && control_.empty()) {
            if (closeAnswering_) shutTransport();
            wakeAll();
            return;
        }
        startSend();
    }

    // Wakes every waiting writer; they find out from the state how it went.
    void wakeAll() {
        auto waiting = std::move(waiters_);
        waiters_.clear();
        for (auto& w : waiting) asio::post(ex_, std::move(w.wake));
    }

    asio::any_io_executor ex_;
    std::unique_ptr<ssl::context> ctx_;  // outlives the stream that uses it
    Stream stream_;

    std::optional<wsframe::Reader> reader_;
    wsframe::InputBuffer in_;
    bool reading_ = false;
    bool readTimedOut_ = false;
    std::optional<Error> readErr_;
    std::function<void(std::string_view)> pongHandler_;

    asio::steady_timer deadlineTimer_;
    std::optional<Clock::time_point> readDeadline_;
    bool timerArmed_ = false;
    Clock::time_point timerAt_;
    uint64_t timerGeneration_ = 0;

    std::string out_;               // data frames for the next send
    std::vector<Control> control_;  // control frames for the next send, ahead of the data
    std::string sending_;           // the send out now
    std::string sendingControl_;
    bool sendInFlight_ = false;
    uint64_t nextGen_ = 1;     // the generation of the next send
    uint64_t sendingGen_ = 0;  // the one out now
    uint64_t sentGen_ = 0;     // the last one written in full
    uint64_t controlIds_ = 0;
    std::deque<Waiter> waiters_;  // in order of generation
    std::optional<Error> writeErr_;
    std::string maskPool_;
    size_t maskAt_ = 0;

    bool closing_ = false;  // a close frame is queued or out: nothing more is written
    bool closeAnswering_ = false;  // it answers the peer's: the connection ends once it is out
    bool closed_ = false;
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
    std::string scheme = ascii::toLower(parsed->scheme());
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
    std::shared_ptr<WsConnection> conn;  // the connection being built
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

// The Sec-WebSocket-Accept a server must answer to `key`.
std::string acceptFor(const std::string& key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input = key + std::string(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
    return base64::encodeStd(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Status handshakeFailed(websocket::error e) {
    return fail("websocket handshake: " + websocket::make_error_code(e).message());
}

// The opening handshake: the upgrade request with the protocol's headers and
// then the extra ones, and the server's answer checked as the protocol says.
// Bytes the server sent after its answer stay in `buffer`.
template <class Stream>
asio::awaitable<Status> upgrade(Stream& stream, const DialTarget& target, const Headers& extra,
                                beast::flat_buffer& buffer) {
    auto nonce = randomBytes(16);
    if (!nonce) co_return fail("websocket handshake: " + nonce.error().text());
    const std::string key = base64::encodeStd(*nonce);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target.target, 11};
    req.set(bhttp::field::host, target.hostHeader);
    req.set(bhttp::field::upgrade, "websocket");
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::sec_websocket_key, key);
    req.set(bhttp::field::sec_websocket_version, "13");
    std::set<std::string> given;
    for (const auto& [name, value] : extra) {
        if (given.insert(ascii::toLower(name)).second) req.set(name, value);
        else req.insert(name, value);
    }
    error_code ec;
    co_await bhttp::async_write(stream, req, asio::redirect_error(kAwait, ec));
    if (ec) co_return fail("websocket handshake: " + ec.message());

    bhttp::response_parser<bhttp::empty_body> parser;
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(kAwait, ec));
    const auto& res = parser.get();
    if (parser.is_header_done() && res.result_int() != 101) {
        co_return fail("upgrade refused: HTTP " + std::to_string(res.result_int()) + " " +
                       std::string(res.reason().data(), res.reason().size()));
    }
    if (ec) co_return fail("websocket handshake: " + ec.message());
    if (res.version() != 11) co_return handshakeFailed(websocket::error::bad_http_version);
    auto connection = res.find(bhttp::field::connection);
    if (connection == res.end()) co_return handshakeFailed(websocket::error::no_connection);
    if (!bhttp::token_list(connection->value()).exists("upgrade"))
        co_return handshakeFailed(websocket::error::no_connection_upgrade);
    auto upgradeField = res.find(bhttp::field::upgrade);
    if (upgradeField == res.end()) co_return handshakeFailed(websocket::error::no_upgrade);
    if (!bhttp::token_list(upgradeField->value()).exists("websocket"))
        co_return handshakeFailed(websocket::error::no_upgrade_websocket);
    auto accept = res.find(bhttp::field::sec_websocket_accept);
    if (accept == res.end()) co_return handshakeFailed(websocket::error::no_sec_accept);
    if (accept->value() != acceptFor(key)) co_return handshakeFailed(websocket::error::bad_sec_accept);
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

    if constexpr (C::tls) {
        auto& tlsStream = conn->stream();
        error_code addrEc;
        asio::ip::make_address(target.host, addrEc);
        if (addrEc) SSL_set_tlsext_host_name(tlsStream.native_handle(), target.host.c_str());  // SNI for names only
        tlsStream.set_verify_callback(ssl::host_name_verification(target.host));
        co_await tlsStream.async_handshake(ssl::stream_base::client, asio::redirect_error(kAwait, ec));
        if (state->abandoned) co_return;
        if (ec) co_return settle(*state, fail("tls handshake: " + ec.message()));
    }

    beast::flat_buffer early;
    Status upgraded = co_await upgrade(conn->stream(), target, options.headers, early);
    if (state->abandoned) co_return;
    if (!upgraded) co_return settle(*state, std::unexpected(upgraded.error()));
    conn->opened(options.maxMessageBytes,
                 std::string_view(static_cast<const char*>(early.data().data()), early.data().size()));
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
