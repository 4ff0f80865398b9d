/*
 * Accepts clients on a loopback listener in one thread and gives each a thread of its own, which
 * reads the request head, records it, and then refuses it or relays bytes until one side ends. One
 * mutex guards the stop flag, the open descriptors, the serving threads and the recorded requests.
 * To stop, the destructor shuts the sockets down, which wakes threads blocked on them, and joins
 * the accept thread first, so that no new serving thread can appear.
 */
#include "tests/support/connect_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback_sockets.hpp"

namespace quillfen::testing {

ConnectProxy::ConnectProxy(int refuseWith) : refuseWith_(refuseWith) {
    listenFd_ = listenLoopback(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Shut down but not closed: the serving thread still uses the descriptor and closes it
        // itself in forget.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    // Joined without the lock, because a serving thread needs it in forget to finish.
    for (auto& t : threads) t.join();
    ::close(listenFd_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<TestHttpRequest> ConnectProxy::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void ConnectProxy::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mu_);
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        openFds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void ConnectProxy::serve(int client) {
    int upstream = -1;
    auto forget = [&](int fd) {
        // Erasing and closing under one lock keeps the destructor from shutting down a number the
        // system has already reused.
        std::lock_guard lock(mu_);
        std::erase(openFds_, fd);
        ::close(fd);
    };
    std::string buf;
    size_t end = 0;
    if (recvUntil(client, buf, "\r\n\r\n", end)) {
        TestHttpRequest req = parseRequestHead(std::string_view(buf).substr(0, end)).value_or(TestHttpRequest{});
        // Bytes after the blank line are early tunnel data; they stay in buf and go upstream after
        // the 200.
        buf.erase(0, end + 4);
        {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
        }
        // Target "host:port" or "[v6]:port".
        size_t colon = req.target.rfind(':');
        // "[::1]:443" splits at its last colon into "[::1]" and 443; the brackets then go, leaving
        // "::1".
        std::string host = colon == std::string::npos ? "" : req.target.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        uint16_t port = colon == std::string::npos ? 0 : uint16_t(std::stoi(req.target.substr(colon + 1)));
        if (req.method != "CONNECT" || refuseWith_ != 0) {
            int status = refuseWith_ != 0 ? refuseWith_ : 405;
            sendAll(client, "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\nContent-Length: 0\r\n\r\n");
        } else if ((upstream = connectTo(host, port)) < 0) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        } else {
            {
                std::lock_guard lock(mu_);
                // A destructor that has already walked openFds_ would miss this socket; the
                // shutdown here ends the relay loop instead.
                if (!stopping_) openFds_.push_back(upstream);
                else ::shutdown(upstream, SHUT_RDWR);
            }
            sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
            if (!buf.empty()) sendAll(upstream, buf);
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            char chunk[16384];
            bool open = true;
            while (open && ::poll(fds, 2, -1) > 0) {
                for (int i = 0; i < 2 && open; ++i) {
                    if (fds[i].revents == 0) continue;
                    ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
                    open = n > 0 && sendAll(fds[1 - i].fd, std::string_view(chunk, size_t(n)));
                }
            }
            forget(upstream);
        }
    }
    forget(client);
}

}  // namespace quillfen::testing
