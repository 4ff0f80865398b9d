#pragma once
// A tiny HTTP CONNECT proxy on 127.0.0.1 for tests: it opens the requested
// tunnel and pumps bytes both ways, records every CONNECT request, and can be
// told to refuse with a status instead.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_test_server.hpp"

namespace quillfen::testing {

class ConnectProxy {
public:
    // `refuseWith` != 0: answer every CONNECT with that status and close.
    explicit ConnectProxy(int refuseWith = 0);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // The CONNECT requests seen (target on the request line, headers).
    std::vector<TestHttpRequest> requests() const;

private:
    void acceptLoop();
    void serve(int fd);

    int refuseWith_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex mu_;
    bool stopping_ = false;
    std::vector<int> openFds_;
    std::vector<std::thread> threads_;
    std::vector<TestHttpRequest> requests_;
};

}  // namespace quillfen::testing
