#include "tests/support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillfen::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

// Reads from `fd` into `buf` until `buf` holds at least `want` bytes.
bool fill(int fd, std::string& buf, size_t want) {
    char chunk[16384];
    while (buf.size() < want) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, size_t(n));
    }
    return true;
}

// Reads until `buf` contains `marker`; returns its position.
bool fillUntil(int fd, std::string& buf, std::string_view marker, size_t& pos) {
    char chunk[16384];
    for (;;) {
        pos = buf.find(marker);
        if (pos != std::string::npos) return true;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, size_t(n));
    }
}

}  // namespace

std::string TestHttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return {};
}

bool TestHttpRequest::hasHeader(std::string_view name) const { return headerCount(name) > 0; }

size_t TestHttpRequest::headerCount(std::string_view name) const {
    return size_t(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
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

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd_);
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
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool HttpTestServer::waitForClosed(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_.load() >= n; });
}

bool HttpTestServer::waitStopFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopping_; });
}

void HttpTestServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        openFds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpTestServer::serve(int fd) {
    // Waits, without reading anything that matters, until the peer hangs up
    // or the server stops.
    auto holdOpen = [&] {
        char sink[4096];
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (stopping_) return;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
            }
        }
    };

    std::string buf;
    for (;;) {
        size_t end = 0;
        if (!fillUntil(fd, buf, "\r\n\r\n", end)) break;
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);

        TestHttpRequest req;
        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
        if (s1 == std::string::npos || s2 == s1) break;
        req.method = requestLine.substr(0, s1);
        req.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
        req.version = requestLine.substr(s2 + 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            req.headers.emplace_back(line.substr(0, colon), value);
        }
        if (iequals(req.header("Transfer-Encoding"), "chunked")) {
            for (;;) {
                size_t le = 0;
                if (!fillUntil(fd, buf, "\r\n", le)) return;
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
            requests_.push_back(req);
        }
        cv_.notify_all();

        TestHttpReply reply = handler_(req);
        if (reply.neverAnswer) {
            holdOpen();
            break;
        }
        if (reply.delayBeforeHeaders.count() > 0 && waitStopFor(reply.delayBeforeHeaders)) break;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                          (reply.reason.empty() ? reasonPhrase(reply.status) : reply.reason) + "\r\n";
        bool hasLength = false;
        for (const auto& [k, v] : reply.headers) {
            out += k + ": " + v + "\r\n";
            hasLength = hasLength || iequals(k, "Content-Length");
        }
        if (!hasLength && req.method != "HEAD" && reply.status != 204 && reply.status != 304) {
            long long n = reply.contentLength >= 0 ? reply.contentLength : (long long)reply.body.size();
            out += "Content-Length: " + std::to_string(n) + "\r\n";
        }
        if (reply.close) out += "Connection: close\r\n";
        out += "\r\n";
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
        std::erase(openFds_, fd);
        ::close(fd);
        ++closed_;
    }
    cv_.notify_all();
}

}  // namespace quillfen::testing
