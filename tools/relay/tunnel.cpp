// One tunnel on the relay's side: the handshake, the keep-alive, the
// serialised writer, and the deliveries waiting for their responses. Beast
// answers the upgrade; the frames after it are read and written here
// (daemon/net/ws_frame): one read buffer whose complete frames are all
// handled before the next read, and one write buffer that gathers whatever
// is queued while a send is out.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <unordered_map>

#include "daemon/net/ws_frame.hpp"
#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "daemon/util/base64.hpp"
#include "daemon/wire.hpp"
#include "tools/relay/text.hpp"
#include "tools/relay/hub.hpp"

namespace quillfen::relay {

namespace websocket = beast::websocket;
namespace wsframe = daemon::net::wsframe;
using wsframe::Item;
using wsframe::Opcode;
using steady = std::chrono::steady_clock;
constexpr auto useTuple = net::as_tuple(net::use_awaitable);

namespace {

// The longest message taken from a client, as Beast's default limit was.
constexpr size_t kMaxClientMessage = 16 * 1024 * 1024;
// A send buffer larger than this is released once it is out.
constexpr size_t kKeptWriteBytes = 1024 * 1024;

// The slugs of the "endpoints" query parameter: comma-separated, blanks
// around each trimmed, empty ones dropped.
std::vector<std::string> endpointFilter(std::string_view target) {
    std::vector<std::string> out;
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return out;
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    auto params = url->params(opt);
    auto it = params.find("endpoints");
    if (it == params.end()) return out;
    std::string value = (*it).value;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string_view part(value.data() + start, comma - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) out.emplace_back(part);
        start = comma + 1;
    }
    return out;
}

json::array toJsonList(const std::vector<std::string>& l) {
    json::array a;
    for (const auto& s : l) a.emplace_back(s);
    return a;
}

template <class Stream>
class Tunnel final : public TunnelHandle, public std::enable_shared_from_this<Tunnel<Stream>> {
public:
    Tunnel(Hub& hub, Stream&& stream)
        : hub_(hub),
          ws_(std::move(stream)),
          watchdogTimer_(ws_.get_executor()),
          keepAliveTimer_(ws_.get_executor()),
          unixNow_([&hub] {
              return std::chrono::duration_cast<std::chrono::seconds>(hub.now().time_since_epoch()).count();
          }) {}

    net::awaitable<void> run(HttpRequest req) {
        auto self = this->shared_from_this();
        name_ = std::string(req[daemon::kHeaderDaemonName]);
        hostname_ = std::string(req[daemon::kHeaderDaemonHostname]);
        os_ = std::string(req[daemon::kHeaderDaemonOS]);
        version_ = std::string(req[daemon::kHeaderDaemonVersion]);
        filter_ = endpointFilter(req.target());

        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = hub_.opts.AuthTimeout;  // bounds the upgrade's answer
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(beast::http::field::server, "quillfen-relay"); }));

        auto [aec] = co_await ws_.async_accept(req, useTuple);
        if (aec) co_return;
        lastHeard_ = steady::now();
        net::co_spawn(ws_.get_executor(), watchdog(self), net::detached);

        std::string failure;
        if (co_await handshake(failure)) {
            net::co_spawn(ws_.get_executor(), keepAlive(self), net::detached);
            failure = co_await readLoop();
        } else {
            co_await finishClosing();
        }
        end(failure);
    }

    net::awaitable<DeliveryOutcome> deliver(DeliveryRequest req, std::chrono::seconds limit) override {
        auto self = this->shared_from_this();
        if (!open_) co_return DeliveryOutcome{};
        daemon::deliverPayload p;
        p.Type = std::string(daemon::msg::Deliver);
        p.DeliveryID = req.DeliveryID;
        p.EventID = req.EventID;
        p.EndpointID = req.Target->ID;
        p.EndpointName = req.Target->Name;
        p.Method = std::move(req.Method);
        p.URL = std::move(req.URL);
        p.Path = std::move(req.Path);
        for (auto& [n, v] : req.Headers) p.Headers.emplace(std::move(n), std::move(v));
        p.Body = base64::encodeStd(req.Body);
        std::optional<daemon::MessageSignature> sig;
        if (!key_.empty()) {
            auto s = daemon::signatureFor(daemon::msg::Deliver, key_, unixNow_);
            if (!s) co_return DeliveryOutcome{};
            sig = std::move(*s);
        }

        auto pending = std::make_shared<Pending>(ws_.get_executor());
        pending_[req.DeliveryID] = pending;
        // Written straight to its text (the general writer's bytes; daemon/wire.hpp).
        message_.clear();
        daemon::wire::appendDeliver(message_, p, sig ? &*sig : nullptr);
        sendText(message_);
        hub_.sweep.watch(*pending, limit);
        co_await pending->timer.async_wait(useTuple);
        pending_.erase(req.DeliveryID);
        co_return std::move(*pending->result);
    }

private:
    // A delivery waiting for its answer. The wait is a timer that never
    // expires (so it never moves the loop's wake-up time), cancelled when the
    // answer comes, when the tunnel ends, or when the sweep finds the limit
    // passed.
    struct Pending final : Sweep::Entry {
        explicit Pending(net::any_io_executor ex) : timer(std::move(ex)) {
            timer.expires_at(net::steady_timer::time_point::max());
        }
        // Settles the wait, once: later outcomes are ignored.
        void settle(DeliveryOutcome out) {
            if (result) return;
            result = std::move(out);
            timer.cancel();
        }
        void expire() override {
            DeliveryOutcome out;
            out.What = DeliveryOutcome::Kind::TimedOut;
            settle(std::move(out));
        }
        net::steady_timer timer;
        std::optional<DeliveryOutcome> result;
    };

    // Reads "auth", checks its token and answers "auth_ok" or "error".
    // Returns false (with the reason in `failure`) when the tunnel must end.
    net::awaitable<bool> handshake(std::string& failure) {
        auto raw = co_await readMessage(failure);
        if (!raw) {
            if (!timedOut_) failure = "auth message: " + failure;
            co_return false;
        }
        lastHeard_ = steady::now();
        auto obj = daemon::parseMessageObject(*raw);
        auto base = obj ? daemon::parseBaseMessage(*obj) : Result<daemon::baseMessage>(std::unexpected(obj.error()));
        auto auth = base && base->Type == daemon::msg::Auth ? daemon::parseAuthMessage(*obj)
                                                             : Result<daemon::authMessage>(std::unexpected(Error("")));
        if (!auth) {
            refuse("invalid_message", "the first message must be \"auth\"", "invalid_message");
            failure = "first message was not a valid auth message";
            co_return false;
        }
        auto claims = hub_.tokens.verify(auth->Token);
        const Account* account = claims ? hub_.directory.account(claims->Email) : nullptr;
        if (!account) {
            std::string why = claims ? "unknown account" : claims.error().text();
            refuse("auth_failed", why, "auth_failed");
            json::object line;
            line["event"] = "auth_failed";
            line["name"] = name_;
            line["reason"] = why;
            hub_.log(line);
            failure = "auth_failed: " + why;
            co_return false;
        }

        email_ = account->Email;
        auto known = hub_.issuedDaemonIds.find(auth->DaemonID);
        bool reused = !auth->DaemonID.empty() && known != hub_.issuedDaemonIds.end() && known->second == email_;
        daemonId_ = reused ? auth->DaemonID : "dmn_" + randomHex(8);
        hub_.issuedDaemonIds[daemonId_] = email_;
        if (!reused) hub_.saveState();

        daemon::authOKMessage ok;
        ok.Type = std::string(daemon::msg::AuthOK);
        ok.DaemonID = daemonId_;
        if (!hub_.opts.Unsigned) {
            key_ = randomBytesOrThrow(32);
            ok.SessionKey = base64::encodeStd(key_);
        }
        sendText(daemon::encodeTable(daemon::toJson(ok)));
        authed_ = true;
        lastHeard_ = steady::now();
        hub_.tunnels.push_back(this->shared_from_this());

        json::object line;
        line["event"] = "connected";
        line["daemon_id"] = daemonId_;
        line["daemon_id_reused"] = reused;
        line["email"] = email_;
        line["name"] = name_;
        line["hostname"] = hostname_;
        line["os"] = os_;
        line["version"] = version_;
        line["endpoints"] = toJsonList(filter_);
        line["signed"] = !key_.empty();
        hub_.log(line);
        co_return true;
    }

    // Serves the client's messages until the connection ends; returns why.
    net::awaitable<std::string> readLoop() {
        std::string failure;
        while (auto message = co_await readMessage(failure)) {
            lastHeard_ = steady::now();
            handleMessage(*message);
        }
        co_return failure;
    }

    // The next data message, with every control frame before it handled;
    // none when the connection ended, with why in `failure`.
    net::awaitable<std::optional<std::string>> readMessage(std::string& failure) {
        for (;;) {
            size_t needed = 0;
            while (needed == 0) {
                size_t used = 0;
                Item item = reader_.next(in_.unread(), used);
                in_.consume(used);
                switch (item.kind) {
                    case Item::Kind::Message:
                        co_return std::move(item.data);
                    case Item::Kind::Ping:
                        sendFrame(Opcode::Pong, item.data);
                        break;
                    case Item::Kind::Pong:
                        lastHeard_ = steady::now();
                        break;
                    case Item::Kind::Close: {
                        // Answered with the same code; the relay then ends the connection.
                        uint16_t code = item.code == 1005 ? 0 : item.code;
                        closeOnceSent_ = true;
                        sendFrame(Opcode::Close, wsframe::closePayload(code, item.data));
                        failure = timedOut_ ? timedOut_reason_
                                            : cat("closed by the client (", code, item.data.empty() ? "" : " ",
                                                  item.data, ")");
                        co_return std::nullopt;
                    }
                    case Item::Kind::Error:
                        closeOnceSent_ = true;
                        sendFrame(Opcode::Close, wsframe::closePayload(item.code, {}));
                        failure = item.error.message();
                        co_return std::nullopt;
                    case Item::Kind::NeedMore:
                        needed = item.needed;
                        break;
                }
            }
            auto room = in_.prepare(needed);
            auto [ec, n] = co_await raw().async_read_some(net::buffer(room.data(), room.size()), useTuple);
            if (ec) {
                failure = timedOut_ ? timedOut_reason_ : ec.message();
                co_return std::nullopt;
            }
            in_.commit(n);
        }
    }

    // After the relay's own close frame: waits for the client's answer (or
    // the end of the connection, at the latest when the watchdog's limit
    // passes), then ends the connection.
    net::awaitable<void> finishClosing() {
        std::string ignored;
        while (co_await readMessage(ignored)) {
        }
        endGracefully();
    }

    void handleMessage(std::string_view raw) {
        // A plain "deliver_resp" is read in one pass; anything else (and any
        // answer the one-pass reader leaves) through the JSON tree.
        daemon::deliverResponse answer;
        daemon::Envelope envelope;
        if (daemon::wire::readDeliverResponse(raw, answer, envelope)) {
            if (!key_.empty()) {
                if (auto st = daemon::checkEnvelope(envelope, key_, unixNow_); !st)
                    return reject(envelope.type, "invalid signature: " + st.error().text());
            }
            return answered(std::move(answer));
        }
        auto obj = daemon::parseMessageObject(raw);
        auto base = obj ? daemon::parseBaseMessage(*obj) : Result<daemon::baseMessage>(std::unexpected(obj.error()));
        if (!base) return reject("", "not a JSON object with a text \"type\"");
        if (!key_.empty()) {
            if (auto st = daemon::checkIncomingSignature(*obj, key_, unixNow_); !st)
                return reject(base->Type, "invalid signature: " + st.error().text());
        }
        if (base->Type == daemon::msg::DeliverResp) {
            auto resp = daemon::parseDeliverResponse(*obj);
            if (!resp) return reject(base->Type, resp.error().text());
            answered(std::move(*resp));
        } else if (base->Type == daemon::msg::PingResp) {
            auto resp = daemon::parsePingResponse(*obj);
            if (!resp) return reject(base->Type, resp.error().text());
            json::object line;
            line["event"] = "ping_resp";
            line["daemon_id"] = daemonId_;
            line["ping_id"] = resp->PingID;
            hub_.log(line);
        }
        // "heartbeat" and other types need nothing beyond the read itself.
    }

    // Hands a client's answer to the delivery waiting for it.
    void answered(daemon::deliverResponse resp) {
        auto it = pending_.find(resp.DeliveryID);
        if (it == pending_.end()) return reject(daemon::msg::DeliverResp, "no delivery waits for " + resp.DeliveryID);
        DeliveryOutcome out;
        out.What = DeliveryOutcome::Kind::Answered;
        out.StatusCode = resp.StatusCode;
        if (resp.Headers) out.Headers = std::move(*resp.Headers);
        out.Body = std::move(resp.Body);
        out.Error = std::move(resp.Error);
        out.DurationMs = resp.DurationMs;
        hub_.sweep.unwatch(*it->second);
        it->second->settle(std::move(out));
    }

    void reject(std::string_view type, std::string_view reason) {
        json::object line;
        line["event"] = "rejected";
        line["daemon_id"] = daemonId_;
        line["type"] = type;
        line["reason"] = reason;
        hub_.log(line);
    }

    // Answers the handshake with an "error" and closes with `closeReason`.
    void refuse(std::string_view code, std::string_view message, std::string_view closeReason) {
        daemon::errorMessage e;
        e.Type = std::string(daemon::msg::Error);
        e.Code = std::string(code);
        e.Message = std::string(message);
        sendText(daemon::encodeTable(daemon::toJson(e)));
        sendFrame(Opcode::Close, wsframe::closePayload(1008, closeReason));  // policy violation
    }

    void sendText(std::string_view text) { sendFrame(Opcode::Text, text); }

    // Appends one frame to the write buffer; it goes with the next send.
    // Nothing follows a close frame.
    void sendFrame(Opcode op, std::string_view payload) {
        if (writeFailed_ || closeQueued_) return;
        wsframe::appendFrame(out_, op, payload);
        closeQueued_ = op == Opcode::Close;
        flush();
    }

    // Hands the write buffer to one send, unless a send is out already; the
    // frames queued meanwhile go together in the next one.
    void flush() {
        if (writing_ || out_.empty()) return;
        writing_ = true;
        sending_.swap(out_);
        out_.clear();
        net::async_write(raw(), net::buffer(sending_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
            self->sent(ec);
        });
    }

    void sent(beast::error_code ec) {
        writing_ = false;
        if (sending_.capacity() > kKeptWriteBytes) std::string().swap(sending_);
        if (ec) {
            writeFailed_ = true;
            out_.clear();
            return;
        }
        if (!out_.empty()) return flush();
        if (closeQueued_ && closeOnceSent_) endGracefully();
    }

    void closeTransport() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Ends the connection after the closing handshake: TLS says so first
    // (its own closing, at most 5 seconds), as Beast's teardown did.
    void endGracefully() {
        if (ending_) return;
        ending_ = true;
        if constexpr (std::is_same_v<Stream, PlainStream>) {
            closeTransport();
        } else {
            beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
            ws_.next_layer().async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->closeTransport(); });
        }
    }

    // The stream under the WebSocket layer, as low as the frames can go: the
    // socket itself for plain connections.
    auto& raw() {
        if constexpr (std::is_same_v<Stream, PlainStream>) return ws_.next_layer().socket();
        else return ws_.next_layer();
    }

    // Closes a connection that stays silent: no "auth" within the auth time
    // limit, or later nothing at all (message or pong) within the idle limit.
    net::awaitable<void> watchdog(std::shared_ptr<Tunnel> /*keeps the tunnel alive*/) {
        auto started = steady::now();
        while (open_) {
            auto deadline = authed_ ? lastHeard_ + hub_.opts.IdleTimeout : started + hub_.opts.AuthTimeout;
            if (steady::now() >= deadline) {
                timedOut_ = true;
                timedOut_reason_ = authed_ ? cat("nothing heard for ", hub_.opts.IdleTimeout.count(), " seconds")
                                           : cat("no auth message within ", hub_.opts.AuthTimeout.count(), " seconds");
                closeTransport();
                co_return;
            }
            watchdogTimer_.expires_at(deadline);
            co_await watchdogTimer_.async_wait(useTuple);
        }
    }

    // Every ping interval: a heartbeat, a ping frame and a signed "ping".
    net::awaitable<void> keepAlive(std::shared_ptr<Tunnel> /*keeps the tunnel alive*/) {
        while (open_) {
            keepAliveTimer_.expires_after(hub_.opts.PingInterval);
            co_await keepAliveTimer_.async_wait(useTuple);
            if (!open_) co_return;
            sendText(daemon::encodeTable(daemon::heartbeatTable()));
            sendFrame(Opcode::Ping, {});
            json::object ping = daemon::pingTable("png_" + randomHex(8));
            if (auto st = daemon::signMessage(ping, key_, unixNow_); st) sendText(daemon::encodeTable(ping));
        }
    }

    void end(const std::string& reason) {
        open_ = false;
        watchdogTimer_.cancel();
        keepAliveTimer_.cancel();
        for (auto& [id, p] : pending_) {
            // An answer read before the end stands (its waiter has not run yet).
            hub_.sweep.unwatch(*p);
            p->settle(DeliveryOutcome{});  // Closed
        }
        if (!authed_) return;
        hub_.remove(this);
        json::object line;
        line["event"] = "disconnected";
        line["daemon_id"] = daemonId_;
        line["email"] = email_;
        line["reason"] = reason;
        hub_.log(line);
    }

    Hub& hub_;
    websocket::stream<Stream> ws_;
    net::steady_timer watchdogTimer_;
    net::steady_timer keepAliveTimer_;
    daemon::UnixClock unixNow_;
    std::string name_, hostname_, os_, version_;
    std::string key_;
    bool open_ = true;
    bool authed_ = false;
    bool timedOut_ = false;
    std::string timedOut_reason_;
    steady::time_point lastHeard_;
    wsframe::Reader reader_{wsframe::Role::Server, kMaxClientMessage};
    wsframe::InputBuffer in_;
    std::string message_;  // the "deliver" being written, kept for the next one
    std::string out_;      // frames for the next send
    std::string sending_;  // the send out now
    bool writing_ = false;
    bool writeFailed_ = false;
    bool closeQueued_ = false;    // a close frame is queued or out
    bool closeOnceSent_ = false;  // it answers the client's (or a violation): the relay closes then
    bool ending_ = false;         // the connection is being ended
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
};

}  // namespace

template <class Stream>
net::awaitable<void> serveTunnel(Hub& hub, Stream stream, HttpRequest req) {
    auto tunnel = std::make_shared<Tunnel<Stream>>(hub, std::move(stream));
    co_await tunnel->run(std::move(req));
}

template net::awaitable<void> serveTunnel<PlainStream>(Hub&, PlainStream, HttpRequest);
template net::awaitable<void> serveTunnel<TlsStream>(Hub&, TlsStream, HttpRequest);

}  // namespace quillfen::relay
