#include "daemon/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "daemon/delivery.hpp"
#include "daemon/nonce_ledger.hpp"
#include "daemon/net/websocket.hpp"
#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "daemon/sysinfo.hpp"
#include "daemon/util/process_limits.hpp"
#include "daemon/wire.hpp"

namespace quillfen::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds millis(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// What the session's own task and the tasks it starts share. Tasks hold it
// by shared ownership, so a task that outlives the session still finds it.
struct SessionState {
    SessionState(const asio::any_io_executor& ex, std::shared_ptr<net::WsConnection> c, Emitter& e)
        : conn(std::move(c)), emitter(&e), stopWatcher(ex), stopKeepAlive(ex) {}

    std::shared_ptr<net::WsConnection> conn;
    Emitter* emitter;
    Signal stopWatcher;    // ends the cancel watcher
    Signal stopKeepAlive;  // ends the keep-alive task
    std::string key;       // the session key; empty: unsigned
    NonceLedger nonces;
    uint64_t deliveriesTaken = 0;  // counted by the session's task, read by the keep-alive task (one thread)

    // The signature check of an incoming "deliver" or "ping" in a session
    // with a key, with replayed nonces rejected.
    bool acceptSigned(const json::object& message) {
        auto env = readEnvelope(message);
        return env && acceptSigned(*env);
    }
    bool acceptSigned(const Envelope& env) {
        int64_t now = systemUnixSeconds();
        if (!checkEnvelope(env, key, [now] { return now; })) return false;
        return nonces.admit(env.nonce, env.ts, now);
    }

    void emit(const Event& ev) { emitter->Emit(ev); }
};

// Closes the connection on the run's cancellation; ends quietly on its stop
// signal.
asio::awaitable<void> cancelWatcher(RunContext& ctx, std::shared_ptr<SessionState> s) {
    co_await (ctx.cancellation().wait() || s->stopWatcher.wait());
    if (!s->stopWatcher.fired() && ctx.cancelled()) s->conn->close();
}

// Every period: a heartbeat message, then a ping frame under its own write
// limit. Ends on its stop signal or on the first failed write; reports
// nothing (the reader notices a dead connection).
//
// A beat that finds no delivery taken since the one before forgets the
// nonces whose time has passed and, when deliveries came before it or
// nonces went, hands the memory they left free back to the system. While
// deliveries keep coming, nothing is released.
asio::awaitable<void> keepAlive(std::shared_ptr<SessionState> s, SessionLimits limits) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Clock::time_point next = Clock::now() + limits.keepAlive;
    uint64_t takenAtLastBeat = s->deliveriesTaken;
    bool busySinceRelease = false;
    for (;;) {
        timer.expires_at(next);
        co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || s->stopKeepAlive.wait());
        if (s->stopKeepAlive.fired()) co_return;
        next += limits.keepAlive;
        if (next < Clock::now()) next = Clock::now() + limits.keepAlive;  // fell behind: skip missed beats

        const bool quiet = s->deliveriesTaken == takenAtLastBeat;
        takenAtLastBeat = s->deliveriesTaken;
        if (!quiet) {
            busySinceRelease = true;
        } else if (s->nonces.forgetExpired(systemUnixSeconds()) > 0 || busySinceRelease) {
            releaseFreeMemory();
            busySinceRelease = false;
        }

        json::object heartbeat = heartbeatTable();
        if (!signMessage(heartbeat, s->key)) co_return;
        if (!co_await s->conn->writeText(encodeTable(heartbeat))) co_return;
        if (!co_await s->conn->ping(std::string(), millis(limits.pingWrite))) co_return;
    }
}

// Answers one "ping" with a "ping_resp" carrying a fresh host inventory.
asio::awaitable<void> handlePing(std::shared_ptr<SessionState> s, json::object message) {
    if (!s->key.empty() && !s->acceptSigned(message)) {
        s->emit(event::Security{"rejected ping with invalid signature"});
        co_return;
    }
    auto ping = parsePingMessage(message);
    if (!ping || ping->PingID.empty()) co_return;

    json::object response = pingResponseTable(ping->PingID, CollectSystemInfo());
    Status sent = signMessage(response, s->key);
    if (sent) sent = co_await s->conn->writeText(encodeTable(response));
    if (!sent) {
        s->emit(event::Error{"failed to send ping response: " + sent.error().text()});
        co_return;
    }
    s->emit(event::Ping{ping->PingID.substr(0, 8)});
}

// Ends a session in the documented order whichever way it returns: the
// keep-alive's stop signal (once started), the watcher's, then the connection.
struct SessionEnd {
    std::shared_ptr<SessionState> s;
    bool keepAliveStarted = false;
    ~SessionEnd() {
        if (keepAliveStarted) s->stopKeepAlive.fire();
        s->stopWatcher.fire();
        s->conn->close();
    }
};

}  // namespace

// GCC 12 takes Asio's frame allocation (an aligned new with its matching
// delete) for a mismatch once both are inlined into this coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Error> connectAndServe(RunContext& ctx, const SessionParams& params, Credentials& creds,
                                       const Config& cfg, Emitter& emitter) {
    const std::string token = creds.AccessToken;
    const std::string storedDaemonID = creds.DaemonID;
    const std::string hostname = machineHostname();
    const SessionLimits limits = params.limits;

    net::WsDialOptions dial;
    dial.headers = handshakeHeaders(params.name, hostname, cfg.Version);
    dial.timeout = millis(limits.dial);
    dial.caFile = params.caFile;
    auto dialed = co_await net::dialWebSocket(params.tunnelURL, std::move(dial));
    if (!dialed) co_return Error::wrap("websocket dial", dialed.error());

    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<SessionState>(ex, std::move(*dialed), emitter);
    net::WsConnection& conn = *s->conn;
    SessionEnd end{s};

    asio::co_spawn(ex, cancelWatcher(ctx, s), asio::detached);

    authMessage auth;
    auth.Token = token;
    auth.DaemonID = storedDaemonID;
    auth.Info = CollectSystemInfo();
    if (Status sent = co_await conn.writeText(encodeAuthMessage(auth)); !sent)
        co_return Error::wrap("send auth", sent.error());

    conn.setReadDeadline(Clock::now() + limits.authAnswer);
    auto answer = co_await conn.read();
    if (!answer) co_return Error::wrap("auth response", answer.error());

    auto answerObject = parseMessageObject(answer->data);
    if (!answerObject) co_return Error::wrap("parse auth response", answerObject.error());
    auto base = parseBaseMessage(*answerObject);
    if (!base) co_return Error::wrap("parse auth response", base.error());

    if (base->Type == msg::Error) {
        errorMessage refusal = parseErrorMessage(*answerObject).value_or(errorMessage{});
        co_return Error("auth rejected: " + refusal.Code + " - " + refusal.Message);
    }
    if (base->Type != msg::AuthOK) co_return Error("unexpected auth response type: " + base->Type);

    authOKMessage ok = parseAuthOKMessage(*answerObject).value_or(authOKMessage{});
    if (!ok.DaemonID.empty() && ok.DaemonID != storedDaemonID) {
        creds.DaemonID = ok.DaemonID;
        (void)SaveCredentials(creds);  // a failed save only costs the id on the next start
    }

    std::string fingerprint;
    if (!ok.SessionKey.empty()) {
        s->key = decodeSessionKey(ok.SessionKey);
        fingerprint = sessionKeyFingerprint(s->key);
    }

    emitter.Emit(event::Connected{.Name = params.name, .DaemonID = ok.DaemonID, .Secure = fingerprint});

    conn.setReadDeadline(Clock::now() + limits.readDeadline);
    conn.setPongHandler([c = &conn, limit = limits.readDeadline](std::string_view) {
        c->setReadDeadline(Clock::now() + limit);
    });

    end.keepAliveStarted = true;
    asio::co_spawn(ex, keepAlive(s, limits), asio::detached);

    auto deliveries = std::make_shared<DeliveryContext>();
    deliveries->write = [conn = s->conn](std::string text) { return conn->writeText(std::move(text)); };
    deliveries->localBaseURL = params.localBaseURL;
    deliveries->rules = cfg.LocalRules;
    deliveries->sessionKey = s->key;
    deliveries->emitter = &emitter;
    deliveries->localExchange = limits.localExchange;
    deliveries->hold = limits.localHold;
    std::shared_ptr<const DeliveryContext> shared = deliveries;

    for (;;) {
        auto incoming = co_await conn.read();
        if (!incoming) co_return Error::wrap("read", incoming.error());
        conn.setReadDeadline(Clock::now() + limits.readDeadline);

        // A plain "deliver" is read in one pass; anything else (and any
        // "deliver" the one-pass reader leaves) through the JSON tree.
        deliverPayload delivery;
        Envelope envelope;
        if (wire::readDeliver(incoming->data, delivery, envelope)) {
            if (!s->key.empty() && !s->acceptSigned(envelope)) {
                s->emit(event::Security{"rejected message with invalid signature"});
                continue;
            }
            ++s->deliveriesTaken;
            asio::co_spawn(ex, handleDeliver(shared, std::move(delivery)), asio::detached);
            continue;
        }
        auto object = parseMessageObject(incoming->data);
        if (!object) continue;
        auto type = parseBaseMessage(*object);
        if (!type) continue;

        if (type->Type == msg::Deliver) {
            if (!s->key.empty() && !s->acceptSigned(*object)) {
                s->emit(event::Security{"rejected message with invalid signature"});
                continue;
            }
            auto delivery = parseDeliverPayload(*object);
            if (!delivery) {
                s->emit(event::Error{"failed to parse deliver message: " + delivery.error().text()});
                continue;
            }
            ++s->deliveriesTaken;
            asio::co_spawn(ex, handleDeliver(shared, std::move(*delivery)), asio::detached);
        } else if (type->Type == msg::Ping) {
            asio::co_spawn(ex, handlePing(s, std::move(*object)), asio::detached);
        } else if (type->Type == msg::Error) {
            errorMessage notice = parseErrorMessage(*object).value_or(errorMessage{});
            emitter.Emit(event::ServerError{.Code = notice.Code, .Message = notice.Message});
        }
        // "heartbeat" and every other type: dropped (the deadline has moved).
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quillfen::daemon
