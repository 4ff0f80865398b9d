/*
 * Serves scripted HTTP/1.1 answers on loopback and records what arrives. One thread runs
 * acceptLoop, which hands each accepted socket to serve, on a new thread or, in serial mode, on
 * the accepting thread itself. serve reads a head and a body, stores the request, asks the handler
 * for a reply and writes it, then starts over with whatever bytes are left in its buffer. mu_
 * guards the stop flag, open sockets, threads and recorded requests, and cv_ wakes the waiters
 * when these change. Stopping sets the flag first, then interrupts the sockets, then joins.
 */
#include "tests/support/http_test_server.hpp"

#include "tests/support/loopback_sockets.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "daemon/util/ascii.hpp"
#include "daemon/util/headers.hpp"

namespace quillfen::testing {
namespace {

// Reads from `fd` into `buf` until `buf` holds at least `want` bytes.
bool fill(SocketHandle fd, std::string& buf, size_t want) {
    char chunk[16384];
    // `want` is the total size of `buf`, not the number of bytes to add. A read may bring more
    // than that, and the surplus stays in `buf` for the next chunk or request.
    while (buf.size() < want) {
        long n = recvSome(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, size_t(n));
    }
    return true;
}

}  // namespace

// The name before `::` is looked up among namespaces and types only, so it finds the namespace,
// while this->headers is the field.
std::string TestHttpRequest::header(std::string_view name) const { return headers::value(this->headers, name); }

bool TestHttpRequest::hasHeader(std::string_view name) const { return headerCount(name) > 0; }

size_t TestHttpRequest::headerCount(std::string_view name) const {
    return size_t(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return ascii::iequals(h.first, name); }));
}

std::optional<TestHttpRequest> parseRequestHead(std::string_view head) {
    TestHttpRequest req;
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // First and last space: "GET /a HTTP/1.1" gives 3 and 6, so the target is the 2 characters
    // from index 4. With a single space both are equal and the line is rejected. Spaces inside the
    // target stay part of it.
    size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
    req.method = requestLine.substr(0, s1);
    req.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    req.version = requestLine.substr(s2 + 1);
    // A head without header lines has no line break; the position then starts at the end and the
    // loop is skipped.
    size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        // After the last line this passes head.size(), which ends the loop.
        pos = e + 2;
        size_t colon = line.find(':');
        // A line without a colon is skipped and does not fail the whole request.
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return req;
}

std::string reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

HttpTestServer::HttpTestServer(Handler handler) : HttpTestServer(std::move(handler), Options{}) {}

HttpTestServer::HttpTestServer(Handler handler, Options options)
    : handler_(std::move(handler)), serial_(options.serial), port_(options.port) {
    // port_ goes in by reference: 0 comes back as the port actually bound, which url() needs.
    listenFd_ = listenLoopback(port_);
    // Started in the body, not in the initialiser list, because mu_, cv_ and the vectors are
    // declared after acceptThread_ and must exist before the loop uses them.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        // The flag and the interruptions share one lock with acceptLoop's check. A new connection
        // is therefore either already in openFds_ and interrupted here, or it sees stopping_ and
        // is closed by acceptLoop.
        stopping_ = true;
        for (SocketHandle fd : openFds_) interruptSocket(fd);
        // Sockets the interruption closed are no longer the threads' to close.
        if (kInterruptCloses) openFds_.clear();
    }
    cv_.notify_all();
    interruptSocket(listenFd_);
    // Joined before threads_ is taken, since the accepting thread is the one that adds to it. On
    // POSIX the listener is closed only after this, so its number cannot be reused while accept
    // may still run on it.
    acceptThread_.join();
    if (!kInterruptCloses) closeSocket(listenFd_);
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    // Joined without mu_, which the connection threads still need to finish. A handler that is
    // still running delays this until it returns.
    for (auto& t : threads) t.join();
}

std::string HttpTestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<TestHttpRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

size_t HttpTestServer::requestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

bool HttpTestServer::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so requests that came in earlier count; false
    // means the limit passed first.
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool HttpTestServer::waitForClosed(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_.load() >= n; });
}

// Sleeps for `d` but ends early on a stop: true when the server is stopping, false when the full
// time passed.
bool HttpTestServer::waitStopFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopping_; });
}

void HttpTestServer::acceptLoop() {
    for (;;) {
        SocketHandle fd = acceptConnection(listenFd_);
        // A failed accept ends the loop only during a stop. The destructor sets stopping_ before
        // it interrupts the listener, so the wake-up it causes finds the flag set.
        if (fd == kNoSocket) {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            continue;
        }
        {
            std::lock_guard lock(mu_);
            if (stopping_) {
                closeSocket(fd);
                return;
            }
            ++accepted_;
            openFds_.push_back(fd);
            // Finished threads stay in the vector until the destructor joins them.
            if (!serial_) threads_.emplace_back([this, fd] { serve(fd); });
        }
        // Called after the lock is released, because serve locks mu_ itself and the mutex is not
        // recursive. No further connection is accepted until it returns.
        if (serial_) serve(fd);
    }
}

void HttpTestServer::serve(SocketHandle fd) {
    // Waits, without reading anything that matters, until the peer hangs up
    // or the server stops.
    auto holdOpen = [&] {
        char sink[4096];
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (stopping_) return;
            }
            // The 20 ms limit brings the loop back to the stop check; bytes that do arrive are
            // thrown away.
            if (waitReadable(fd, 20) && recvSome(fd, sink, sizeof sink) <= 0) return;
        }
    };

    std::string buf;
    for (;;) {
        size_t end = 0;
        if (!recvUntil(fd, buf, "\r\n\r\n", end)) break;
        std::string head = buf.substr(0, end);
        // Drops the head and its 4-byte blank line. What remains may already be the start of the
        // body or of a following request.
        buf.erase(0, end + 4);

        auto parsed = parseRequestHead(head);
        if (!parsed) break;
        TestHttpRequest req = std::move(*parsed);
        if (ascii::iequals(req.header("Transfer-Encoding"), "chunked")) {
            for (;;) {
                size_t le = 0;
                if (!recvUntil(fd, buf, "\r\n", le)) return;
                // Chunk sizes are hexadecimal, so "1a" means 26. For "5\r\nhello\r\n" the size is
                // 5, and 7 bytes are awaited and removed because a line break follows the data.
                // The closing chunk of size 0 takes its own 2 bytes the same way before the loop
                // ends.
                size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
                buf.erase(0, le + 2);
                if (!fill(fd, buf, size + 2)) return;
                req.body.append(buf, 0, size);
                buf.erase(0, size + 2);
                if (size == 0) break;
            }
        } else if (req.hasHeader("Content-Length")) {
            size_t size = std::stoul(req.header("Content-Length"));
            if (!fill(fd, buf, size)) break;
            req.body = buf.substr(0, size);
            buf.erase(0, size);
        }
        {
            std::lock_guard lock(mu_);
            // Recorded before the handler runs, so a test can wait for a request whose answer is
            // delayed or never comes.
            requests_.push_back(req);
        }
        cv_.notify_all();

        // Runs without mu_, so a slow handler does not block other connections and may itself call
        // requests().
        TestHttpReply reply = handler_(req);
        if (reply.neverAnswer) {
            holdOpen();
            break;
        }
        // A stop during the delay ends the connection without an answer.
        if (reply.delayBeforeHeaders.count() > 0 && waitStopFor(reply.delayBeforeHeaders)) break;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                          (reply.reason.empty() ? reasonPhrase(reply.status) : reply.reason) + "\r\n";
        bool hasLength = false;
        for (const auto& [k, v] : reply.headers) {
            out += k + ": " + v + "\r\n";
            hasLength = hasLength || ascii::iequals(k, "Content-Length");
        }
        // A Content-Length from the handler wins over a computed one. With a 3-byte body and
        // contentLength 10, the client is told 10 and, under stallAfterBody, waits for 7 bytes
        // that never come.
        if (!hasLength && req.method != "HEAD" && reply.status != 204 && reply.status != 304) {
            long long n = reply.contentLength >= 0 ? reply.contentLength : (long long)reply.body.size();
            out += "Content-Length: " + std::to_string(n) + "\r\n";
        }
        if (reply.close) out += "Connection: close\r\n";
        out += "\r\n";
        // A client expects no body after HEAD and would take one for the start of the next answer.
        if (req.method != "HEAD") out += reply.body;
        if (!sendAll(fd, out)) break;
        if (reply.stallAfterBody) {
            holdOpen();
            break;
        }
        if (reply.close) break;
    }
    {
        std::lock_guard lock(mu_);
        // Nothing is erased when the destructor has already closed the socket and emptied the
        // list; closing again could hit a reused handle. Removing and closing under one lock also
        // keeps the destructor from interrupting a stale handle.
        if (std::erase(openFds_, fd) > 0) closeSocket(fd);
        // Counted under mu_ although it is atomic: otherwise waitForClosed could test the old
        // value and then miss the notification.
        ++closed_;
    }
    cv_.notify_all();
}

}  // namespace quillfen::testing
