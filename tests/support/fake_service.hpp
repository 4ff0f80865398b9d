#pragma once
// A scriptable stand-in for the service's tunnel endpoint, for tests of the
// tunnel client: a real WebSocket server on 127.0.0.1 (Beast, on a thread of
// its own) that does what a test tells it, including what a good service
// never does.
//
//   FakeService svc;
//   svc.setAuthScript(AuthScript::ok("dmn_1", "0123456789abcdef"));
//   ... start the client against svc.serverURL() ...
//   auto conn = svc.nextConnection();          // handshake captured
//   EXPECT_EQ(conn->header("X-Daemon-Os"), "linux/amd64");
//   auto auth = conn->authMessage();           // answered by the script
//   conn->sendDeliver(payload);                // signed with the key handed out
//   conn->sendPing("p1", Signature::BadMac);   // a forged ping
//   auto resp = conn->receiveType("deliver_resp");
//   conn->close(4001, "auth_failed");
//
// Every method may be called from the test's thread; sends return once the
// frame is written (or with the write's error). By default the service keeps
// reading what the client sends, collects its data messages and answers its
// ping frames with pongs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::testing {

using namespace std::chrono_literals;

// How the service answers the client's first message on each new connection.
struct AuthScript {
    enum class Kind {
        Manual,   // nothing: the test reads "auth" and answers by hand
        Ok,       // "auth_ok" with `DaemonID` and, unless empty, `SessionKey`
        Error,    // "error" with `Code` and `Message`
        Raw,      // the text `Raw`, as it is (another type, broken JSON, ...)
        Silence,  // read "auth", answer nothing
        Close,    // read "auth", then a close frame with `CloseCode` and `Message`
    };
    Kind What = Kind::Manual;
    std::string DaemonID;
    std::string SessionKey;  // raw key bytes; sent in standard Base64
    // When set, the text put in "session_key" as it is (e.g. invalid Base64);
    // the key used for signing stays `SessionKey`.
    std::optional<std::string> SessionKeyText;
    std::string Code, Message, Raw;
    uint16_t CloseCode = 1000;
    // After "auth" the service reads nothing more: no messages are collected
    // and the client's ping frames get no pong (a silent, half-dead service).
    bool StopReadingAfterAuth = false;

    static AuthScript manual() { return {}; }
    static AuthScript ok(std::string daemonId, std::string sessionKey = {});
    static AuthScript error(std::string code, std::string message);
    static AuthScript raw(std::string text);
    static AuthScript silence();
    static AuthScript closeWith(uint16_t code, std::string reason);
};

// How a signed message's envelope is made.
enum class Signature {
    Valid,            // nonce, ts = now, correct sig
    None,             // no "nonce", "ts" or "sig" at all
    MissingSig,       // nonce and ts, no "sig"
    BadMac,           // a sig of the right form that does not match
    UpperCaseMac,     // the correct sig in upper-case hex
    // Correct sigs over a ts two minutes off: outside the window even when
    // the receiver checks a few seconds after signing.
    StaleTimestamp,   // in the past
    FutureTimestamp,  // ahead
    QuotedTimestamp,  // correct sig, but "ts" written as a JSON string
    ReplayLastNonce,  // the nonce and ts of the previous signed message, correct sig
};

struct CloseFrame {
    uint16_t Code = 0;
    std::string Reason;
};

class FakeService;

// One connection the client opened (refused handshakes included).
class FakeConnection {
public:
    ~FakeConnection();

    // --- The opening handshake.
    const std::string& target() const;  // e.g. "/v1/tunnel/connect?endpoints=a"
    // The first value of a handshake header (ASCII case-insensitive), or empty.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // All handshake headers in order, names as sent.
    const std::vector<std::pair<std::string, std::string>>& headers() const;
    bool refused() const;  // answered with an HTTP status instead of 101

    // --- What the client sent.
    // The client's first message, once it arrived (waiting up to `timeout`).
    std::optional<json::object> authMessage(std::chrono::milliseconds timeout = 5s);
    // The next data message (text or binary) not yet taken. Errors: "timeout",
    // "closed" when the connection ended first.
    Result<std::string> receive(std::chrono::milliseconds timeout = 5s);
    Result<json::object> receiveObject(std::chrono::milliseconds timeout = 5s);
    // Skips messages of other types.
    Result<json::object> receiveType(std::string_view type, std::chrono::milliseconds timeout = 5s);
    // Ping and pong control frames received from the client so far.
    int pingFrames() const;
    int pongFrames() const;
    // Stops reading once the read in progress ends (with the next frame that
    // completes a message): from then on nothing is collected and the
    // client's ping frames get no pong.
    void stopReading();

    // --- Sending.
    Status send(std::string text);  // one text message, as it is
    Status sendBinary(std::string bytes);
    // Bytes written to the TCP connection as they are, outside any frame the
    // WebSocket layer makes (a hand-made frame header, say).
    Status sendRaw(std::string bytes);
    Status sendJson(const json::object& message);  // compact
    Status sendAuthOk(std::string daemonId, std::string sessionKey = {});  // remembers the key
    Status sendError(std::string code, std::string message);
    // `message` with an envelope made with the key handed out on this
    // connection (or `setSigningKey`), written compactly.
    Status sendSigned(json::object message, Signature how = Signature::Valid);
    Status sendDeliver(const daemon::deliverPayload& delivery, Signature how = Signature::Valid);
    Status sendPing(std::string pingId, Signature how = Signature::Valid);
    Status sendHeartbeat();
    Status sendPingFrame(std::string payload = {});
    // Ping frames every `interval` from now on; zero stops them.
    void setPingFrameInterval(std::chrono::milliseconds interval);
    // The key sendSigned uses (set by sendAuthOk and by AuthScript::ok).
    void setSigningKey(std::string key);
    std::string signingKey() const;

    // --- Ending.
    Status close(uint16_t code, std::string reason = {});  // the closing handshake
    void drop();  // the TCP connection closed without a close frame
    // True once the connection has ended (client close frame, end of stream,
    // drop, close), waiting up to `timeout`.
    bool waitClosed(std::chrono::milliseconds timeout = 5s);
    // The client's close frame, if it sent one.
    std::optional<CloseFrame> clientClose() const;

    struct State;

private:
    friend class FakeService;
    explicit FakeConnection(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

class FakeService {
public:
    // Listens on 127.0.0.1 on a free port. Paths other than the tunnel's are
    // upgraded too, so a test sees whatever target the client asked for.
    FakeService();
    // Ends every connection and stops the thread.
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    uint16_t port() const;
    std::string serverURL() const;  // "http://127.0.0.1:PORT": the client's server URL
    std::string tunnelURL() const;  // "ws://127.0.0.1:PORT/v1/tunnel/connect"

    // Upgrades arriving from now on are refused with `status` (and `body`);
    // 0 accepts them again.
    void refuseHandshakes(unsigned status, std::string body = {});
    // The answer to "auth" on connections arriving from now on.
    void setAuthScript(AuthScript script);
    // The clock used for "ts" when signing (default: the system's).
    void setClock(daemon::UnixClock clock);

    // The next connection in arrival order, waiting up to `timeout`; null when
    // none came. A connection arrives once the service's side of the
    // handshake is done, which may be a moment after the client's side.
    std::shared_ptr<FakeConnection> nextConnection(std::chrono::milliseconds timeout = 5s);
    int connectionCount() const;  // connections arrived so far, refused ones included

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::testing
