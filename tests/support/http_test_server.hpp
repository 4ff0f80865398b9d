#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 for tests: each connection gets a
// thread, keep-alive is honoured, every request is recorded, and a handler
// decides the answer (status, headers, body, delays, stalls). Plain sockets,
// no Asio, so it can run next to any code under test, on Linux or Windows.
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
#include <utility>
#include <vector>

#include "tests/support/loopback_sockets.hpp"

namespace quillfen::testing {

struct TestHttpRequest {
    std::string method;
    std::string target;   // as on the request line (absolute-form when sent to a proxy)
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // First value of `name` (ASCII case-insensitive), or empty.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // Number of header lines named `name` (ASCII case-insensitive).
    size_t headerCount(std::string_view name) const;
};

struct TestHttpReply {
    int status = 200;
    std::string reason;  // empty: a standard phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Content-Length to announce; -1: the body's size. A larger value with
    // `stallAfterBody` makes a body that never ends.
    long long contentLength = -1;
    std::chrono::milliseconds delayBeforeHeaders{0};
    // After writing headers and body, hold the connection open without
    // reading or writing until the server stops or the client hangs up.
    bool stallAfterBody = false;
    // Never answer at all (the request is still recorded).
    bool neverAnswer = false;
    bool close = false;  // close the connection after this answer
};

class HttpTestServer {
public:
    using Handler = std::function<TestHttpReply(const TestHttpRequest&)>;

    // Listens on 127.0.0.1 on a free port; every request goes to `handler`
    // (called on connection threads, possibly at once).
    explicit HttpTestServer(Handler handler);

    struct Options {
        uint16_t port = 0;  // 0: a free one
        // One connection at a time, on the accepting thread: requests are
        // recorded in the order their connections were accepted (answers
        // should close the connection, or the next one waits).
        bool serial = false;
    };
    HttpTestServer(Handler handler, Options options);
    // Closes every connection and joins all threads.
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;

    std::vector<TestHttpRequest> requests() const;
    size_t requestCount() const;
    // Connections accepted so far, and those the client has closed (or that
    // the server ended).
    size_t connectionsAccepted() const { return accepted_.load(); }
    size_t connectionsClosed() const { return closed_.load(); }
    // Blocks until at least `n` requests were recorded or `limit` passed.
    bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Blocks until at least `n` connections were closed or `limit` passed.
    bool waitForClosed(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void acceptLoop();
    void serve(SocketHandle fd);
    bool waitStopFor(std::chrono::milliseconds d);

    Handler handler_;
    bool serial_ = false;
    SocketHandle listenFd_ = kNoSocket;
    uint16_t port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<SocketHandle> openFds_;
    std::vector<std::thread> threads_;
    std::vector<TestHttpRequest> requests_;
    std::atomic<size_t> accepted_{0};
    std::atomic<size_t> closed_{0};
};

// Parses a request's head (request line and header lines, without the
// blank line that ends it); none when the request line is malformed.
std::optional<TestHttpRequest> parseRequestHead(std::string_view head);

// A standard reason phrase ("OK", "Not Found", ...).
std::string reasonPhrase(int status);

}  // namespace quillfen::testing
