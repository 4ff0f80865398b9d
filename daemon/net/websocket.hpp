#pragma once
// WebSocket client connection (ws:// and wss://) for coroutines on one
// io_context. Every member is called from coroutines (or handlers) running on
// that io_context's thread; nothing here is thread-safe beyond that.
//
// Reading: one reader at a time calls `read`. A read deadline can be set,
// moved or cleared at any time, also from the pong handler while a read is
// pending; when it passes, the pending read fails with "i/o timeout". A close
// frame from the peer is answered with a close frame and makes the read fail
// with "websocket: close <code> (<name>): <reason>", for example
// "websocket: close 1008 (policy violation): auth_failed". Pings from the peer
// are answered with pongs while a read is pending. An incoming message longer
// than the dial's `maxMessageBytes` ends the connection (close frame 1009)
// and fails the read with "websocket: message larger than N bytes"; its
// bytes are never buffered beyond the limit. After a read fails, the
// connection is finished: later reads fail with the same text.
//
// Writing: any number of coroutines may write at once. Frames go out one at a
// time in the order the writers arrived, and each writer learns the outcome
// of its own frame. A failed write finishes writing on the connection.
//
// close(): from any coroutine on the context; drops the connection at once
// (no closing handshake), so a pending read fails with "connection closed"
// and pending and later writes fail the same way.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/net/http_client.hpp"
#include "daemon/net/proxy.hpp"
#include "daemon/util/error.hpp"

namespace quillfen::daemon::net {

struct WsMessage {
    bool text = true;  // text or binary data message
    std::string data;
};

class WsConnection {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~WsConnection() = default;

    // Reads the next data message (text or binary).
    virtual boost::asio::awaitable<Result<WsMessage>> read() = 0;

    // Sets (or moves) the read deadline; a deadline already in the past makes
    // the pending read, or the next one, fail with "i/o timeout".
    virtual void setReadDeadline(Clock::time_point deadline) = 0;
    virtual void clearReadDeadline() = 0;

    // Called with the payload of every pong frame received (inside `read`).
    // close() drops the handler, so it may hold the connection itself.
    virtual void setPongHandler(std::function<void(std::string_view payload)> handler) = 0;

    virtual boost::asio::awaitable<Status> writeText(std::string data) = 0;
    virtual boost::asio::awaitable<Status> writeBinary(std::string data) = 0;

    // Writes a ping control frame (payload at most 125 bytes). `limit` covers
    // this frame alone, waiting for its turn included: when it passes first,
    // the call fails with "i/o timeout" (and, if the frame had started to go
    // out, writing on the connection is finished, as a frame cut short
    // cannot be taken back).
    virtual boost::asio::awaitable<Status> ping(std::string payload, std::chrono::milliseconds limit) = 0;

    // Drops the connection. Safe to call more than once.
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
};

inline constexpr size_t kMaxIncomingMessageBytes = 64 * 1024 * 1024;

struct WsDialOptions {
    // Extra headers of the opening request, sent exactly as given (name
    // spelling included), after the protocol's own ones.
    Headers headers;
    // One limit for TCP connection, proxy tunnel, TLS and upgrade together.
    std::chrono::milliseconds timeout = std::chrono::seconds(45);
    // For wss: a PEM file of trusted certificates used instead of the
    // system's trust store (tests use a throwaway authority).
    std::string caFile;
    std::optional<ProxySettings> proxy;  // none: the environment's, read at dial time
    // The longest incoming message taken. Far above any real delivery (the
    // service takes bodies up to 16 MiB, Base64 and JSON around them), so
    // only a broken or hostile peer reaches it; it keeps memory bounded.
    size_t maxMessageBytes = kMaxIncomingMessageBytes;
};

// Opens a WebSocket connection to `url` (ws:// or wss://) on the calling
// coroutine's executor. wss verifies the server's certificate chain and host
// name (SNI is sent for host names); no compression extension and no
// subprotocol are requested. A proxy (http:// only) is used through an HTTP
// CONNECT tunnel. The dial does not follow cancellation; it ends by itself
// within `options.timeout` ("i/o timeout"). Failure texts say which step
// failed, e.g. "connect 127.0.0.1:8080: Connection refused",
// "tls handshake: certificate verify failed (SSL routines)",
// "upgrade refused: HTTP 403 Forbidden",
// "proxy CONNECT refused: HTTP 407 Proxy Authentication Required".
//
// The connection must not outlive its io_context.
boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> dialWebSocket(std::string url, WsDialOptions options = {});

}  // namespace quillfen::daemon::net
