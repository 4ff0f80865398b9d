#pragma once
// A real WebSocket server (ws:// or wss://) on 127.0.0.1 for tests. Each
// connection runs a test-provided script on a thread of its own, with
// blocking calls on the server's side of the connection: read, send, ping,
// close, drop. The opening request of every connection is recorded, and the
// server can refuse upgrades or stay silent after accepting TCP.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/http_test_server.hpp"

namespace quillfen::testing {

// The server's side of one WebSocket connection. Calls block.
class WsPeer {
public:
    virtual ~WsPeer() = default;
    // The opening request (target and headers as the client sent them).
    virtual const TestHttpRequest& handshake() const = 0;
    // The next data message; pings are answered with pongs meanwhile. None
    // when the connection ended (see lastError()).
    virtual std::optional<std::string> read() = 0;
    virtual bool lastWasText() const = 0;
    virtual bool sendText(std::string_view data) = 0;
    virtual bool sendBinary(std::string_view data) = 0;
    virtual bool ping(std::string_view payload) = 0;
    // Sends a close frame and waits for the client's answering close frame;
    // true when it came.
    virtual bool close(uint16_t code, std::string_view reason) = 0;
    // Blocks, reading nothing, until the server is destroyed.
    virtual void holdOpen() = 0;
    // Ends the TCP connection without a close frame.
    virtual void drop() = 0;
    // Control frames from the client seen so far (counted inside read/close).
    virtual size_t pingsReceived() const = 0;
    virtual size_t pongsReceived() const = 0;
    virtual std::string lastError() const = 0;
};

struct WsTestServerOptions {
    // wss when both are set (see TestPki).
    std::string certFile;
    std::string keyFile;
    // Answer the opening request with this status instead of 101.
    int refuseWith = 0;
    // Accept TCP, then never answer anything.
    bool silent = false;
};

class WsTestServer {
public:
    using Script = std::function<void(WsPeer&)>;

    using Options = WsTestServerOptions;

    explicit WsTestServer(Script script, Options options = {});
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    uint16_t port() const { return port_; }
    // "ws://127.0.0.1:<port><path>", or "wss://localhost:<port><path>" with TLS.
    std::string url(std::string_view path = "/") const;

    std::vector<TestHttpRequest> handshakes() const;
    // The TLS server names (SNI) clients sent, one per TLS connection ("" for none).
    std::vector<std::string> serverNames() const;
    size_t connectionsAccepted() const { return accepted_.load(); }
    // Blocks until `n` connections have ended (script returned, upgrade
    // refused, or TLS failed) or `limit` passed.
    bool waitForEnded(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Used by the connection threads.
    struct Shared;

private:
    void acceptLoop();
    void serve(int fd);

    Script script_;
    Options options_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptThread_;
    std::shared_ptr<Shared> shared_;
    std::atomic<size_t> accepted_{0};
};

}  // namespace quillfen::testing
