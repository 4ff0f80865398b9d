/*
 * Serves WebSocket connections with one accept thread and one thread per connection, using
 * blocking calls throughout. The constructor opens the listener and starts accepting; an accepted
 * descriptor is listed and served on its own thread, which does TLS if configured, records the
 * opening request and then refuses it or runs the script. One mutex guards the shared lists, flag
 * and counter, and one condition variable announces progress and shutdown. Teardown depends on its
 * order: set the flag, shut the sockets down, wake the waiters, join the accept thread, then join
 * the connection threads.
 */
#include "tests/support/ws_test_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/support/loopback_sockets.hpp"

namespace quillfen::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// `mu` guards the flag, the lists and the counter. `tls` is read without it, which works because
// the constructor fills it before the first thread starts.
struct WsTestServer::Shared {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool stopping = false;
    std::vector<int> openFds;
    std::vector<std::thread> threads;
    std::vector<TestHttpRequest> handshakes;
    std::vector<std::string> serverNames;
    size_t connectionsEnded = 0;
    asio::io_context io;  // never run: the sockets only do blocking calls
    std::optional<ssl::context> tls;
};

namespace {

// Holds the stream by reference, so the plain socket or TLS stream must outlive it; serve() keeps
// both on its stack while the script runs.
template <class Stream>
class Peer final : public WsPeer {
public:
    Peer(Stream& stream, TestHttpRequest handshake, WsTestServer::Shared& shared)
        : ws_(stream), handshake_(std::move(handshake)), shared_(shared) {
        // Zero switches off Beast's limit on message size, which would otherwise make read() fail
        // on a large message.
        ws_.read_message_max(0);
        // Beast calls this from inside its read operations, so the counts stand still while a
        // script sits in holdOpen().
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++pings_;
            if (kind == websocket::frame_type::pong) ++pongs_;
        });
    }

    websocket::stream<Stream&>& ws() { return ws_; }

    const TestHttpRequest& handshake() const override { return handshake_; }

    std::optional<std::string> read() override {
        beast::flat_buffer buffer;
        error_code ec;
        ws_.read(buffer, ec);
        if (ec) return fail(ec);
        lastText_ = ws_.got_text();
        return beast::buffers_to_string(buffer.data());
    }

    bool lastWasText() const override { return lastText_; }

    bool sendText(std::string_view data) override { return write(data, true); }
    bool sendBinary(std::string_view data) override { return write(data, false); }

    bool ping(std::string_view payload) override {
        error_code ec;
        // A control frame carries at most 125 bytes of payload, so longer text does not fit here.
        ws_.ping(websocket::ping_data(payload.data(), payload.size()), ec);
        fail(ec);
        return !ec;
    }

    bool close(uint16_t code, std::string_view reason) override {
        error_code ec;
        ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size())), ec);
        fail(ec);
        return !ec;
    }

    void holdOpen() override {
        std::unique_lock lock(shared_.mu);
        shared_.cv.wait(lock, [&] { return shared_.stopping; });
    }

    void drop() override {
        error_code ignored;
        // Acts on the TCP socket below WebSocket and TLS, so a wss client gets no TLS closing
        // alert either.
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
    }

    size_t pingsReceived() const override { return pings_.load(); }
    size_t pongsReceived() const override { return pongs_.load(); }
    std::string lastError() const override { return lastError_; }

private:
    bool write(std::string_view data, bool text) {
        error_code ec;
        // The text/binary choice sticks to the stream for later messages, so it is set before each
        // write.
        ws_.text(text);
        ws_.write(asio::buffer(data.data(), data.size()), ec);
        fail(ec);
        return !ec;
    }

    // Returns nullopt so that read() can pass it straight on; the other callers use only the
    // stored message. A success stores nothing, so lastError() keeps the last failure even after
    // later calls work.
    std::optional<std::string> fail(const error_code& ec) {
        if (ec) lastError_ = ec.message();
        return std::nullopt;
    }

    websocket::stream<Stream&> ws_;
    TestHttpRequest handshake_;
    WsTestServer::Shared& shared_;
    bool lastText_ = false;
    std::atomic<size_t> pings_{0};
    std::atomic<size_t> pongs_{0};
    std::string lastError_;
};

TestHttpRequest recordRequest(const http::request<http::string_body>& req) {
    TestHttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.version = "HTTP/1.1";
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    return r;
}

// Reads the opening request, then refuses it or runs the script.
template <class Stream>
void upgradeAndRun(Stream& stream, WsTestServer::Shared& shared, const WsTestServer::Options& options,
                   const WsTestServer::Script& script) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    error_code ec;
    // The request is read here rather than by accept(), so it can be recorded even when it is
    // refused.
    http::read(stream, buffer, req, ec);
    if (ec) return;
    TestHttpRequest seen = recordRequest(req);
    {
        std::lock_guard lock(shared.mu);
        // Stored as a copy because `seen` itself is moved into the peer below.
        shared.handshakes.push_back(seen);
    }
    shared.cv.notify_all();
    // With refuseWith = 403, the client gets a plain HTTP/1.1 403 with the body "refused", and the
    // script never runs.
    if (options.refuseWith != 0) {
        http::response<http::string_body> res{static_cast<http::status>(options.refuseWith), 11};
        res.body() = "refused";
        res.prepare_payload();
        http::write(stream, res, ec);
        return;
    }
    Peer<Stream> peer(stream, std::move(seen), shared);
    // The request has already left the socket, so accept() is given the parsed form; a request
    // that is no valid upgrade sets `ec` and skips the script.
    peer.ws().accept(req, ec);
    if (ec) return;
    script(peer);
}

}  // namespace

WsTestServer::WsTestServer(Script script, Options options)
    : script_(std::move(script)), options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    if (!options_.certFile.empty()) {
        shared_->tls.emplace(ssl::context::tls_server);
        shared_->tls->use_certificate_chain_file(options_.certFile);
        shared_->tls->use_private_key_file(options_.keyFile, ssl::context::pem);
    }
    listenFd_ = listenLoopback(port_);
    // Started last, since the thread reads the listener, the options and the TLS context without a
    // lock.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

WsTestServer::~WsTestServer() {
    {
        std::lock_guard lock(shared_->mu);
        shared_->stopping = true;
        for (int fd : shared_->openFds) ::shutdown(fd, SHUT_RDWR);
    }
    shared_->cv.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // After this join no new connection thread can be added, so the list taken below is complete.
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(shared_->mu);
        // The threads are moved out and joined without the lock, because serve() needs it to
        // finish; joining under it would deadlock.
        threads.swap(shared_->threads);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd_);
}

std::string WsTestServer::url(std::string_view path) const {
    // TLS clients can send a host name such as localhost as SNI, but not an IP address.
    if (shared_->tls) return "wss://localhost:" + std::to_string(port_) + std::string(path);
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<TestHttpRequest> WsTestServer::handshakes() const {
    std::lock_guard lock(shared_->mu);
    return shared_->handshakes;
}

std::vector<std::string> WsTestServer::serverNames() const {
    std::lock_guard lock(shared_->mu);
    return shared_->serverNames;
}

// The count runs over the server's whole life: after one ended connection, waiting for the next
// takes n = 2. Silent connections end only at destruction.
bool WsTestServer::waitForEnded(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, limit, [&] { return shared_->connectionsEnded >= n; });
}

void WsTestServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Checking the flag and listing the descriptor under one lock leaves no gap: either the
        // destructor finds the descriptor in openFds, or this thread sees `stopping` and closes
        // it.
        std::lock_guard lock(shared_->mu);
        if (shared_->stopping) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        ++accepted_;
        shared_->openFds.push_back(fd);
        shared_->threads.emplace_back([this, fd] { serve(fd); });
    }
}

void WsTestServer::serve(int fd) {
    Shared& shared = *shared_;
    {
        // The socket object takes the descriptor over; `fd` stays listed for
        // shutdown until the connection ends.
        tcp::socket socket(shared.io);
        error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        if (options_.silent) {
            std::unique_lock lock(shared.mu);
            shared.cv.wait(lock, [&] { return shared.stopping; });
        } else if (shared.tls) {
            ssl::stream<tcp::socket&> stream(socket, *shared.tls);
            stream.handshake(ssl::stream_base::server, ec);
            // Recorded whether or not the handshake succeeded, so a failed TLS attempt adds an
            // entry too.
            const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard lock(shared.mu);
                shared.serverNames.emplace_back(sni != nullptr ? sni : "");
            }
            if (!ec) upgradeAndRun(stream, shared, options_, script_);
        } else {
            upgradeAndRun(socket, shared, options_, script_);
        }
        // Counting and closing share one lock, so once waitForEnded() sees the count the socket is
        // closed.
        std::lock_guard lock(shared.mu);
        std::erase(shared.openFds, fd);
        ++shared.connectionsEnded;
        socket.close(ec);  // closes `fd` while no shutdown can target it
    }
    shared.cv.notify_all();
}

}  // namespace quillfen::testing
