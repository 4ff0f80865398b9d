/*
 * Runs a scripted WebSocket server on a loopback port that speaks the daemon's message types. One
 * thread runs the io_context: it accepts clients, reads the upgrade request and queues a
 * FakeConnection for the test, also for a refused client. Writes asked for by the test are posted
 * to that thread and waited for, so the stream, the ping timer and the write queue need no lock
 * while it runs. Received messages, flags, counters and signing data cross between the threads
 * under a mutex. Refusal, auth script and clock are copied per connection, so set them before the
 * client connects.
 */
#include "tests/support/fake_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/util/ascii.hpp"
#include "daemon/util/base64.hpp"
#include "daemon/util/headers.hpp"

namespace quillfen::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing.
constexpr auto useTuple = net::as_tuple(net::use_awaitable);

// Takes the key as raw bytes; answerAuth encodes it for the wire.
AuthScript AuthScript::ok(std::string daemonId, std::string sessionKey) {
    AuthScript s;
    s.What = Kind::Ok;
    s.DaemonID = std::move(daemonId);
    s.SessionKey = std::move(sessionKey);
    return s;
}
AuthScript AuthScript::error(std::string code, std::string message) {
    AuthScript s;
    s.What = Kind::Error;
    s.Code = std::move(code);
    s.Message = std::move(message);
    return s;
}
// The text goes out in a proper text frame, unlike WriteOp::Kind::Raw, which skips the framing.
AuthScript AuthScript::raw(std::string text) {
    AuthScript s;
    s.What = Kind::Raw;
    s.Raw = std::move(text);
    return s;
}
AuthScript AuthScript::silence() {
    AuthScript s;
    s.What = Kind::Silence;
    return s;
}
// Message carries the close reason here, and answerAuth passes it on as such.
AuthScript AuthScript::closeWith(uint16_t code, std::string reason) {
    AuthScript s;
    s.What = Kind::Close;
    s.CloseCode = code;
    s.Message = std::move(reason);
    return s;
}

namespace {

// One write waiting for the service's thread. Data is the payload, or the reason text for Close;
// Code matters for Close alone.
struct WriteOp {
    enum class Kind { Text, Binary, PingFrame, Close, Drop, Raw } What;
    std::string Data;
    uint16_t Code = 0;
    std::shared_ptr<std::promise<Status>> Done;  // null: nobody waits
};

}  // namespace

// Held by the FakeConnection, by the service's list and by each running coroutine, so it lasts
// until the last of them lets go. io points into the service and must not be used once serviceGone
// is set.
struct FakeConnection::State : std::enable_shared_from_this<FakeConnection::State> {
    // Fixed once the handshake has been read.
    std::string target;
    // A list of pairs rather than a map, so repeated headers and their order are kept.
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused = false;

    // Used on the service's thread only (and after it stopped, by its destructor).
    net::io_context* io = nullptr;
    std::optional<websocket::stream<beast::tcp_stream>> ws;
    std::optional<net::steady_timer> pingTimer;
    std::deque<WriteOp> queue;
    // True while a drain coroutine runs. The stream allows one write at a time, so there must not
    // be a second one.
    bool writing = false;

    // Shared with the test's thread.
    mutable std::mutex mu;
    std::condition_variable cv;
    bool serviceGone = false;
    std::deque<std::string> inbox;
    // The first message, or an empty object if it did not parse; none until a message has come.
    std::optional<json::object> auth;
    bool authSeen = false;
    // No further message will come, though inbox may still hold earlier ones.
    bool ended = false;
    bool readingStopped = false;
    std::optional<CloseFrame> clientClose;
    int pings = 0, pongs = 0;
    std::chrono::milliseconds pingInterval{0};
    // The raw session key that sign uses, not its base64 form.
    std::string key;
    // Nonce and time of the last message signed as Valid, kept for ReplayLastNonce.
    std::string lastNonce;
    std::optional<int64_t> lastTs;
    daemon::UnixClock clock;

    void markEnded() {
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
    }

    // --- service thread

    void enqueue(WriteOp op) {
        // A refused connection never gets a stream, so its writes fail here instead of touching an
        // empty optional.
        if (!ws) {
            if (op.Done) op.Done->set_value(fail("not connected"));
            return;
        }
        queue.push_back(std::move(op));
        // The running drain picks the new entry up after its current write, which keeps the order
        // of the calls.
        if (writing) return;
        writing = true;
        net::co_spawn(*io, drain(shared_from_this()), net::detached);
    }

    // Performs the queued writes one after another. An error goes to the promise of the write that
    // met it, and the loop still tries the ones behind it.
    net::awaitable<void> drain(std::shared_ptr<State> /*keeps the state alive*/) {
        while (!queue.empty()) {
            WriteOp op = std::move(queue.front());
            queue.pop_front();
            beast::error_code ec;
            switch (op.What) {
                case WriteOp::Kind::Text:
                case WriteOp::Kind::Binary:
                    // Sets the type of the next message: text for true, binary for false.
                    ws->text(op.What == WriteOp::Kind::Text);
                    std::tie(ec, std::ignore) = co_await ws->async_write(net::buffer(op.Data), useTuple);
                    break;
                case WriteOp::Kind::PingFrame:
                    std::tie(ec) = co_await ws->async_ping(websocket::ping_data(op.Data), useTuple);
                    break;
                case WriteOp::Kind::Close:
                    std::tie(ec) = co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(op.Code), op.Data), useTuple);
                    break;
                case WriteOp::Kind::Raw:
                    // Writes to the TCP socket below the WebSocket layer, so the test supplies the
                    // frame header too: the bytes 0x81 0x02 'h' 'i' are a complete text frame
                    // "hi".
                    std::tie(ec, std::ignore) =
                        co_await net::async_write(beast::get_lowest_layer(*ws).socket(), net::buffer(op.Data), useTuple);
                    break;
                case WriteOp::Kind::Drop:
                    // No close frame is sent, so the client just sees the TCP connection end.
                    // Marking the end here wakes waiters even when the read loop has already
                    // stopped.
                    beast::get_lowest_layer(*ws).socket().close(ec);
                    markEnded();
                    break;
            }
            if (op.Done) op.Done->set_value(ec ? Status(fail(ec.message())) : Status());
        }
        // Nothing is awaited between the empty check and this line, so on the single service
        // thread no enqueue can slip in and leave its entry stranded.
        writing = false;
    }

    // Queues a ping frame after each interval. It ends when the connection has ended, when the
    // interval is zero or less, or when its timer is cancelled.
    net::awaitable<void> pingFrames(std::shared_ptr<State> /*keeps the state alive*/) {
        for (;;) {
            std::chrono::milliseconds interval;
            {
                std::lock_guard lock(mu);
                interval = pingInterval;
                if (ended) co_return;
            }
            if (interval.count() <= 0) co_return;
            pingTimer->expires_after(interval);
            auto [ec] = co_await pingTimer->async_wait(useTuple);
            if (ec) co_return;
            // Goes through the queue so that a ping cannot overlap another write.
            enqueue({WriteOp::Kind::PingFrame, {}, 0, nullptr});
        }
    }

    // Carries out the script's answer to the first message. It takes the mutex itself, so the
    // caller must not hold it.
    void answerAuth(const AuthScript& script) {
        using Kind = AuthScript::Kind;
        switch (script.What) {
            // Nothing is sent; with Manual the test can still answer through sendAuthOk or
            // sendError.
            case Kind::Manual:
            case Kind::Silence: return;
            case Kind::Ok: {
                {
                    // The key is stored before the answer is queued, so a test can sign as soon as
                    // the client has its auth_ok.
                    std::lock_guard lock(mu);
                    key = script.SessionKey;
                }
                daemon::authOKMessage ok;
                ok.DaemonID = script.DaemonID;
                // SessionKeyText replaces only what the client is told; signing goes on with
                // SessionKey. A test can thus send a key that is not valid base64.
                ok.SessionKey = script.SessionKeyText ? *script.SessionKeyText : base64::encodeStd(script.SessionKey);
                enqueue({WriteOp::Kind::Text, json::write(daemon::toJson(ok)), 0, nullptr});
                return;
            }
            case Kind::Error: {
                daemon::errorMessage e;
                e.Code = script.Code;
                e.Message = script.Message;
                enqueue({WriteOp::Kind::Text, json::write(daemon::toJson(e)), 0, nullptr});
                return;
            }
            case Kind::Raw: enqueue({WriteOp::Kind::Text, script.Raw, 0, nullptr}); return;
            case Kind::Close: enqueue({WriteOp::Kind::Close, script.Message, script.CloseCode, nullptr}); return;
        }
    }

    // Moves messages from the stream to inbox until an error or a request to stop, and lets the
    // first one trigger the scripted answer.
    net::awaitable<void> read(std::shared_ptr<State> /*keeps the state alive*/, AuthScript script) {
        beast::flat_buffer buffer;
        for (;;) {
            {
                std::lock_guard lock(mu);
                // Looked at between messages only: a read already waiting when stopReading is
                // called still delivers one more. Leaving here does not set ended, so a later
                // close by the client goes unnoticed.
                if (readingStopped) co_return;
            }
            auto [ec, n] = co_await ws->async_read(buffer, useTuple);
            if (ec) {
                std::lock_guard lock(mu);
                // Only a closing handshake brings a code and a reason; after a broken connection
                // clientClose stays empty.
                if (ec == websocket::error::closed)
                    clientClose = CloseFrame{ws->reason().code, std::string(ws->reason().reason.data(),
                                                                            ws->reason().reason.size())};
                ended = true;
                cv.notify_all();
                // Wakes pingFrames from its wait so that it ends now rather than after the
                // interval.
                if (pingTimer) pingTimer->cancel();
                co_return;
            }
            std::string message = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            bool first = false;
            {
                std::lock_guard lock(mu);
                if (!authSeen) {
                    first = true;
                    // Set whether or not the message parses, so authMessage stops waiting and the
                    // scripted answer goes out in both cases.
                    authSeen = true;
                    auto obj = json::parseObject(message);
                    auth = obj ? *obj : json::object();
                    // Takes effect at the top of the next round, so this message is still stored
                    // and answered.
                    if (script.StopReadingAfterAuth) readingStopped = true;
                }
                // The first message goes in as well, so receive returns it even after authMessage
                // has shown it.
                inbox.push_back(message);
                cv.notify_all();
            }
            if (first) answerAuth(script);
        }
    }

    // --- test thread

    Status submit(WriteOp op) {
        auto done = std::make_shared<std::promise<Status>>();
        auto result = done->get_future();
        op.Done = done;
        {
            std::lock_guard lock(mu);
            if (serviceGone || !io) return fail("the fake service has stopped");
        }
        net::post(*io, [self = shared_from_this(), op = std::move(op)]() mutable { self->enqueue(std::move(op)); });
        // After a time-out the write is not withdrawn and may still go out later.
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("write timeout");
        try {
            return result.get();
        } catch (const std::future_error&) {  // the service stopped with the write still queued
            return fail("the fake service has stopped");
        }
    }

    // Signs the message properly first and then spoils the one thing the chosen kind asks for, so
    // a rejection by the client points at that check.
    Status sign(json::object& m, Signature how) {
        if (how == Signature::None) return {};
        std::string k;
        daemon::UnixClock now;
        {
            std::lock_guard lock(mu);
            k = key;
            now = clock;
        }
        // Without a clock from setClock the system time is used.
        if (!now) now = daemon::systemUnixSeconds;
        if (auto st = daemon::signMessage(m, k, now); !st) return st;
        if (k.empty()) return fail("no session key to sign with: answer auth_ok with a key or call setSigningKey");
        std::string type = m.contains("type") && m["type"].is_string() ? std::string(m["type"].as_string()) : "";
        std::string nonce(m["nonce"].as_string());
        int64_t ts = m["ts"].as_int64();
        // Computes a new MAC for the changed values, so the signature itself matches and only the
        // time or the nonce is objectionable.
        auto resign = [&](int64_t newTs, std::string newNonce) {
            m["nonce"] = newNonce;
            m["ts"] = newTs;
            m["sig"] = daemon::computeHMAC(k, type, newNonce, newTs);
        };
        switch (how) {
            case Signature::Valid:
            case Signature::None: break;
            case Signature::MissingSig: m.erase("sig"); break;
            case Signature::BadMac: {
                std::string sig(m["sig"].as_string());
                // Changes one digit and keeps the length: a leading '0' becomes '1', and any other
                // digit becomes '0', so the result always differs.
                sig[0] = sig[0] == '0' ? '1' : '0';
                m["sig"] = sig;
                break;
            }
            case Signature::UpperCaseMac: {
                std::string sig(m["sig"].as_string());
                for (auto& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                m["sig"] = sig;
                break;
            }
            // With ts 1000 the message claims 880 and carries the MAC for 880; the nonce stays
            // new.
            case Signature::StaleTimestamp: resign(ts - 120, nonce); break;
            case Signature::FutureTimestamp: resign(ts + 120, nonce); break;
            // Only the JSON type changes, 1000 to "1000"; the MAC is still the one made for the
            // number.
            case Signature::QuotedTimestamp: m["ts"] = std::to_string(ts); break;
            case Signature::ReplayLastNonce: {
                // This lock ends with the case's block, before the one after the switch takes the
                // same mutex.
                std::lock_guard lock(mu);
                if (!lastTs) return fail("no earlier signed message to replay");
                resign(*lastTs, lastNonce);
                break;
            }
        }
        std::lock_guard lock(mu);
        // Spoiled messages are not remembered, so a replay repeats the values of a properly signed
        // one.
        if (how == Signature::Valid) {
            lastNonce = nonce;
            lastTs = ts;
        }
        return {};
    }
};

// The service's side, with io declared first so that it is destroyed last, after the acceptor and
// the states that use it. The mutex guards the members declared after it.
struct FakeService::Impl {
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    uint16_t port = 0;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<FakeConnection>> arrivals;
    std::vector<std::shared_ptr<FakeConnection::State>> all;
    // Counts arrivals over the service's life; nextConnection does not lower it.
    int count = 0;
    unsigned refuseStatus = 0;
    std::string refuseBody;
    AuthScript script;
    daemon::UnixClock clock;

    void arrived(const std::shared_ptr<FakeConnection::State>& s) {
        std::lock_guard lock(mu);
        arrivals.push_back(std::shared_ptr<FakeConnection>(new FakeConnection(s)));
        ++count;
        cv.notify_all();
    }

    net::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(useTuple);
            // A closed acceptor ends the loop; any other accept error is skipped and the next
            // client awaited.
            if (!acceptor.is_open()) co_return;
            if (ec) continue;
            // A coroutine per client, so that a slow handshake does not hold up the next accept.
            net::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), net::detached);
        }
    }

    net::awaitable<void> serve(beast::tcp_stream stream) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        stream.expires_after(std::chrono::seconds(10));
        auto [ec, n] = co_await http::async_read(stream, buffer, req, useTuple);
        // A client that sends no complete request within the ten seconds is let go without the
        // test hearing of it.
        if (ec) co_return;
        // The WebSocket stream has time-outs of its own, set below, and the TCP stream's timer
        // must not run beside them.
        stream.expires_never();

        auto s = std::make_shared<FakeConnection::State>();
        s->io = &io;
        s->target = std::string(req.target());
        for (const auto& f : req) s->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        unsigned refuse;
        std::string body;
        AuthScript sc;
        {
            std::lock_guard lock(mu);
            // Copied under the lock, so later changes by the test affect later connections only.
            refuse = refuseStatus;
            body = refuseBody;
            sc = script;
            s->clock = clock;
            all.push_back(s);
        }
        // With no refusal set, a plain HTTP request that is not an upgrade gets a 400.
        if (refuse != 0 || !websocket::is_upgrade(req)) {
            http::response<http::string_body> res{static_cast<http::status>(refuse ? refuse : 400), req.version()};
            res.body() = refuse ? body : "expected a WebSocket upgrade";
            res.keep_alive(false);
            res.prepare_payload();
            co_await http::async_write(stream, res, useTuple);
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            // Set before arrived publishes the state: the test reads refused without a lock, and
            // the mutex in arrived makes the value visible to it.
            s->refused = true;
            s->markEnded();
            arrived(s);
            co_return;
        }

        s->ws.emplace(std::move(stream));
        s->pingTimer.emplace(io);
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(10);
        // No idle limit and no automatic pings, so a silent service stays silent and the client
        // sees just the pings the test asks for.
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        s->ws->set_option(t);
        // Sends each message as a single frame.
        s->ws->auto_fragment(false);
        // A plain pointer, because the state owns the stream that stores this callback; a
        // shared_ptr would form a cycle and keep both alive.
        FakeConnection::State* raw = s.get();
        s->ws->control_callback([raw](websocket::frame_type kind, beast::string_view) {
            std::lock_guard lock(raw->mu);
            if (kind == websocket::frame_type::ping) ++raw->pings;
            if (kind == websocket::frame_type::pong) ++raw->pongs;
        });
        auto [aec] = co_await s->ws->async_accept(req, useTuple);
        // A failed upgrade still reaches the test, as a connection that has ended but was not
        // refused.
        if (aec) {
            s->markEnded();
            arrived(s);
            co_return;
        }
        // Announced once the upgrade is complete, so the test may write as soon as it has the
        // connection.
        arrived(s);
        net::co_spawn(io, s->read(s, sc), net::detached);
    }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system pick a free one, which local_endpoint reports after the bind.
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, since run returns at once when io has no work.
    net::co_spawn(impl_->io, impl_->acceptLoop(), net::detached);
    Impl* raw = impl_.get();
    impl_->thread = std::thread([raw] { raw->io.run(); });
}

FakeService::~FakeService() {
    impl_->io.stop();
    // After the join nothing else runs on io, so the streams and timers can be released from this
    // thread.
    impl_->thread.join();
    beast::error_code ec;
    impl_->acceptor.close(ec);
    // Sockets and timers belong to io: release them while it still exists.
    // Connections the test still holds only answer with errors from now on.
    for (auto& s : impl_->all) {
        std::lock_guard lock(s->mu);
        // Set under the lock, so later submit calls are turned away instead of posting to an io
        // that is gone.
        s->serviceGone = true;
        s->ended = true;
        s->cv.notify_all();
        s->ws.reset();
        s->pingTimer.reset();
        // Destroying a queued write breaks its promise, which frees a submit still waiting for it.
        s->queue.clear();
    }
}

uint16_t FakeService::port() const { return impl_->port; }
std::string FakeService::serverURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeService::tunnelURL() const {
    return "ws://127.0.0.1:" + std::to_string(impl_->port) + std::string(daemon::kTunnelPath);
}

// A status of 0 lets clients in again.
void FakeService::refuseHandshakes(unsigned status, std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->refuseStatus = status;
    impl_->refuseBody = std::move(body);
}

void FakeService::setAuthScript(AuthScript script) {
    std::lock_guard lock(impl_->mu);
    impl_->script = std::move(script);
}

void FakeService::setClock(daemon::UnixClock clock) {
    std::lock_guard lock(impl_->mu);
    impl_->clock = std::move(clock);
}

// Hands out each connection once, in order of arrival; null when none comes in time.
std::shared_ptr<FakeConnection> FakeService::nextConnection(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->arrivals.empty(); })) return nullptr;
    auto c = impl_->arrivals.front();
    impl_->arrivals.pop_front();
    return c;
}

int FakeService::connectionCount() const {
    std::lock_guard lock(impl_->mu);
    return impl_->count;
}

// --- FakeConnection

FakeConnection::FakeConnection(std::shared_ptr<State> s) : s_(std::move(s)) {}
FakeConnection::~FakeConnection() = default;

const std::string& FakeConnection::target() const { return s_->target; }
const std::vector<std::pair<std::string, std::string>>& FakeConnection::headers() const { return s_->headers; }
bool FakeConnection::refused() const { return s_->refused; }

std::string FakeConnection::header(std::string_view name) const { return headers::value(s_->headers, name); }

// Compares names without regard to case, and tells a header sent with an empty value from one not
// sent.
bool FakeConnection::hasHeader(std::string_view name) const {
    for (const auto& [n, v] : s_->headers)
        if (ascii::iequals(n, name)) return true;
    return false;
}

// Leaves the message in place, so it can be asked for again. None if the time runs out or the
// connection ends before the first message.
std::optional<json::object> FakeConnection::authMessage(std::chrono::milliseconds timeout) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [&] { return s_->authSeen || s_->ended; });
    return s_->auth;
}

Result<std::string> FakeConnection::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->inbox.empty() || s_->ended; })) return fail("timeout");
    // Messages that came before the end are handed out first; "closed" is reported only when none
    // is left.
    if (s_->inbox.empty()) return fail("closed");
    std::string m = std::move(s_->inbox.front());
    s_->inbox.pop_front();
    return m;
}

Result<json::object> FakeConnection::receiveObject(std::chrono::milliseconds timeout) {
    auto raw = receive(timeout);
    if (!raw) return std::unexpected(raw.error());
    // A message that does not parse is already taken from the inbox and is lost to later calls.
    return json::parseObject(*raw);
}

// Discards messages of other types on the way. The time limit covers the whole search: with 500
// ms, a different message after 200 ms leaves 300 ms for the rest.
Result<json::object> FakeConnection::receiveType(std::string_view type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return fail("timeout");
        auto obj = receiveObject(left);
        if (!obj) {
            // These texts must match the ones receive returns; any other error is taken for a
            // message that did not parse.
            if (obj.error().text() == "timeout" || obj.error().text() == "closed") return obj;
            continue;  // not JSON: not of the type asked for
        }
        auto base = daemon::parseBaseMessage(*obj);
        if (base && base->Type == type) return obj;
    }
}

int FakeConnection::pingFrames() const {
    std::lock_guard lock(s_->mu);
    return s_->pings;
}

int FakeConnection::pongFrames() const {
    std::lock_guard lock(s_->mu);
    return s_->pongs;
}

void FakeConnection::stopReading() {
    std::lock_guard lock(s_->mu);
    s_->readingStopped = true;
}

Status FakeConnection::send(std::string text) { return s_->submit({WriteOp::Kind::Text, std::move(text)}); }
Status FakeConnection::sendBinary(std::string bytes) { return s_->submit({WriteOp::Kind::Binary, std::move(bytes)}); }
Status FakeConnection::sendRaw(std::string bytes) { return s_->submit({WriteOp::Kind::Raw, std::move(bytes)}); }
Status FakeConnection::sendJson(const json::object& message) { return send(json::write(message)); }

Status FakeConnection::sendAuthOk(std::string daemonId, std::string sessionKey) {
    daemon::authOKMessage ok;
    ok.DaemonID = std::move(daemonId);
    ok.SessionKey = base64::encodeStd(sessionKey);
    // Stored before the answer goes out, so signed messages can follow at once.
    setSigningKey(std::move(sessionKey));
    return sendJson(daemon::toJson(ok));
}

Status FakeConnection::sendError(std::string code, std::string message) {
    daemon::errorMessage e;
    e.Code = std::move(code);
    e.Message = std::move(message);
    return sendJson(daemon::toJson(e));
}

// Takes the message by value because sign alters it. When signing fails, nothing is sent.
Status FakeConnection::sendSigned(json::object message, Signature how) {
    if (auto st = s_->sign(message, how); !st) return st;
    return sendJson(message);
}

Status FakeConnection::sendDeliver(const daemon::deliverPayload& delivery, Signature how) {
    return sendSigned(daemon::toJson(delivery), how);
}

Status FakeConnection::sendPing(std::string pingId, Signature how) {
    return sendSigned(daemon::pingTable(pingId), how);
}

Status FakeConnection::sendHeartbeat() { return sendJson(daemon::heartbeatTable()); }

Status FakeConnection::sendPingFrame(std::string payload) {
    return s_->submit({WriteOp::Kind::PingFrame, std::move(payload)});
}

// Replaces the current interval; zero or less stops the pings.
void FakeConnection::setPingFrameInterval(std::chrono::milliseconds interval) {
    {
        std::lock_guard lock(s_->mu);
        s_->pingInterval = interval;
        if (s_->serviceGone || !s_->io) return;
    }
    // Posted because the timer may be touched on the service's thread only.
    net::post(*s_->io, [s = s_] {
        if (!s->pingTimer) return;
        s->pingTimer->cancel();  // a running loop ends; start afresh with the new interval
        net::co_spawn(*s->io, s->pingFrames(s), net::detached);
    });
}

void FakeConnection::setSigningKey(std::string key) {
    std::lock_guard lock(s_->mu);
    s_->key = std::move(key);
}

std::string FakeConnection::signingKey() const {
    std::lock_guard lock(s_->mu);
    return s_->key;
}

// Returns when the closing handshake is over or has failed, or when submit's wait runs out.
Status FakeConnection::close(uint16_t code, std::string reason) {
    return s_->submit({WriteOp::Kind::Close, std::move(reason), code});
}

// The result is ignored, since a connection that is already gone is what the caller wants.
void FakeConnection::drop() { (void)s_->submit({WriteOp::Kind::Drop, {}}); }

// True at once if the connection has already ended, by whichever side.
bool FakeConnection::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->ended; });
}

std::optional<CloseFrame> FakeConnection::clientClose() const {
    std::lock_guard lock(s_->mu);
    return s_->clientClose;
}

}  // namespace quillfen::testing
