// The loopback bridge's HTTP and WebSocket serving, on one io_context thread;
// calls run on the bridge's workers so that a slow operation holds up nothing
// else.
#include "platform/loopback/bridge_server.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/util/base64.hpp"
#include "daemon/util/json.hpp"
#include "daemon/util/random.hpp"
#include "platform/bridge_script.hpp"
#include "platform/page_assets.hpp"

namespace quillfen::platform::loopback {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes co_await return the error code as the first tuple element instead of throwing, so each
// loop below can decide what an error means.
constexpr auto useTuple = net::as_tuple(net::use_awaitable);
// 65536 bytes. A larger body makes the read fail, and serveHttp then ends the connection without a
// response.
constexpr size_t kRequestBodyLimit = 64 * 1024;
constexpr size_t kMessageLimit = 4 * 1024 * 1024;  // a settings record with many rules fits
constexpr const char* kBridgePath = "/bridge";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// 11 stands for HTTP/1.1 and is a starting value; serveHttp overwrites it with the version of the
// request.
Response textResponse(http::status status, std::string body) {
    Response res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
}

// The comparison takes the same time wherever the first difference lies. CRYPTO_memcmp reads
// equally many bytes from both sides, so the lengths must be compared first.
bool equalSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The loopback transport of the shared bridge script: a WebSocket to
// "/bridge" on the page's own host, carrying the "token" query parameter of
// the page's address. Calls wait in a queue until the socket is open.
constexpr std::string_view kTransport = R"JS((receive, closed) => {
    const token = new URLSearchParams(window.location.search).get("token") || "";
    const scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
    const socket = new WebSocket(scheme + window.location.host + "/bridge?token=" + encodeURIComponent(token));
    let queue = [];
    socket.onopen = () => {
      for (const text of queue) socket.send(text);
      queue = [];
    };
    socket.onmessage = (e) => receive(e.data);
    socket.onclose = () => closed("the bridge connection closed");
    return (text) => {
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else if (socket.readyState === WebSocket.CONNECTING) queue.push(text);
      else throw new Error("the bridge connection closed");
    };
  })JS";

Result<std::string> randomToken() {
    auto bytes = randomBytes(32);
    if (!bytes) return fail("no random bytes for the bridge token");
    return base64::encodeUrlRaw(*bytes);
}

}  // namespace

struct Session;

// State shared by the io thread, the workers and the public methods. Closures hold it by bare
// pointer, so it must stay at one address and outlive both the thread and the workers; stop() sees
// to that.
struct BridgeServer::Impl {
    // opts must stay declared above workers: members are initialised in declaration order, and
    // workers reads its arguments from opts after o has been moved away.
    explicit Impl(BridgeOptions o) : opts(std::move(o)), workers(opts.binding, opts.workers) {}

    BridgeOptions opts;
    // The 1 is a concurrency hint: a single thread runs this context, which is why handlers on it
    // need no locks among themselves.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    BridgeWorkers workers;
    std::thread thread;
    std::string origin;     // "http://127.0.0.1:PORT"
    std::string authority;  // "127.0.0.1:PORT", the only Host accepted
    std::string html;       // the page with the bridge script
    std::set<std::shared_ptr<Session>> sessions;  // io thread only
    // Kept beside sessions so that connections() can be read from another thread without touching
    // the set.
    std::atomic<size_t> connected{0};
    std::atomic<int> shows{0};
    std::mutex quitMu;
    std::condition_variable quitCv;
    bool quitRequested = false;
    // Makes a second stop() harmless, for instance the one from the destructor. It is not guarded,
    // so stop() must not be called from two threads at once.
    bool stopped = false;

    net::awaitable<void> acceptLoop();
    net::awaitable<void> serveHttp(beast::tcp_stream stream);
    net::awaitable<void> serveBridge(beast::tcp_stream stream, Request req);
    Response route(const Request& req) const;
    bool bridgeAllowed(const Request& req) const;
    void dispatch(std::shared_ptr<Session> session, std::string message);
};

// One connected page. Lives on the io thread; writes go out one at a time.
struct Session : std::enable_shared_from_this<Session> {
    explicit Session(beast::tcp_stream stream) : ws(std::move(stream)) {}

    // Call on the io thread. Beast allows one write at a time on a stream, so a running writeLoop
    // picks up what is queued. Of three texts sent in a row, the first starts the loop and the
    // others follow in order.
    void send(std::string text) {
        if (closed) return;
        outbox.push_back(std::move(text));
        if (writing) return;
        writing = true;
        net::co_spawn(ws.get_executor(), writeLoop(shared_from_this()), net::detached);
    }

    // Taking the shared_ptr by value keeps the session alive in the coroutine frame, even after
    // serveBridge has dropped it.
    static net::awaitable<void> writeLoop(std::shared_ptr<Session> self) {
        while (!self->outbox.empty() && !self->closed) {
            // Moved into a local because the buffer must stay valid until the write completes,
            // while send() may change the outbox in the meantime.
            std::string text = std::move(self->outbox.front());
            self->outbox.pop_front();
            self->ws.text(true);
            auto [ec, n] = co_await self->ws.async_write(net::buffer(text), useTuple);
            if (ec) {
                self->closed = true;
                self->outbox.clear();
            }
        }
        // No suspension lies between finding the outbox empty and this line, so no text can slip
        // in and be left without a writer.
        self->writing = false;
    }

    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::string> outbox;
    bool writing = false;
    bool closed = false;
};

// Ends once the acceptor is closed. Other accept errors concern one connection only, and the loop
// carries on.
net::awaitable<void> BridgeServer::Impl::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(useTuple);
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;
        socket.set_option(tcp::no_delay(true), ec);
        net::co_spawn(io, serveHttp(beast::tcp_stream(std::move(socket))), net::detached);
    }
}

// Needs both the page's own Origin and the token. Browsers let any site open a WebSocket to any
// host, so the Origin shows which page is asking. For "/bridge?token=abc" the value compared is
// "abc"; a bare "token" without "=" is refused.
bool BridgeServer::Impl::bridgeAllowed(const Request& req) const {
    auto origin = req.find(http::field::origin);
    if (origin == req.end() || origin->value() != this->origin) return false;
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url) return false;
    auto it = url->params().find("token");
    if (it == url->params().end() || !(*it).has_value) return false;
    return equalSecret((*it).value, opts.token);
}

Response BridgeServer::Impl::route(const Request& req) const {
    std::string_view target = req.target();
    // Cuts off query and fragment: "/app.js?v=2" gives "/app.js". Without either, find_first_of
    // returns npos and the whole target is kept.
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        Response res = textResponse(http::status::method_not_allowed, "method not allowed");
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    // Reached by plain requests only, since serveHttp takes WebSocket upgrades before it calls
    // route.
    if (path == kBridgePath) {
        Response res = textResponse(http::status::upgrade_required, "the bridge speaks WebSocket");
        res.set(http::field::upgrade, "websocket");
        return res;
    }
    // Must come before the asset lookup, which would return the page without the bridge script.
    // html is empty when there was no page asset at start.
    if (path == "/" || path == "/index.html") {
        if (html.empty()) return textResponse(http::status::not_found, "the page is not built");
        Response res{http::status::ok, 11};
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        res.body() = html;
        return res;
    }
    const PageAsset* asset = findPageAsset(path);
    if (!asset) return textResponse(http::status::not_found, "not found");
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, asset->contentType);
    res.body().assign(asset->bytes);
    return res;
}

// Serves one connection, request after request, until an error, a timeout or a response that does
// not keep it alive. An accepted upgrade hands the stream to serveBridge for good.
net::awaitable<void> BridgeServer::Impl::serveHttp(beast::tcp_stream stream) {
    // Lives outside the loop because a read may take in the beginning of the next request, which
    // must be kept for the next round.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each request gets a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(kRequestBodyLimit);
        // One deadline for the whole read, covering both the idle wait between requests and a
        // slowly sent request.
        stream.expires_after(60s);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, useTuple);
        if (ec) break;
        Request req = parser.release();

        Response res;
        bool keepAlive = req.keep_alive();
        // Only requests addressed to this server (no other host name that
        // happens to resolve to loopback) are served.
        auto host = req.find(http::field::host);
        const bool ownHost = host != req.end() && host->value() == authority;
        std::string_view target = req.target();
        const bool bridge = target.substr(0, target.find('?')) == kBridgePath;
        if (!ownHost) {
            res = textResponse(http::status::forbidden, "forbidden");
            keepAlive = false;
        } else if (bridge && websocket::is_upgrade(req)) {
            if (bridgeAllowed(req)) {
                // The WebSocket stream has its own timeouts, and the deadline set for reading the
                // request would otherwise cut the bridge off after a minute.
                stream.expires_never();
                co_await serveBridge(std::move(stream), std::move(req));
                // The stream has been moved from, so the shutdown at the end must not be reached.
                co_return;
            }
            res = textResponse(http::status::forbidden, "forbidden");
            keepAlive = false;
        } else {
            res = route(req);
        }
        res.version(req.version());
        res.keep_alive(keepAlive);
        res.set(http::field::server, "quillfen-bridge");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        res.set("X-Frame-Options", "DENY");
        res.prepare_payload();
        // Cleared only after prepare_payload, so that Content-Length tells what GET would send:
        // "not found" gives 9 with no body following.
        if (req.method() == http::verb::head) res.body().clear();
        stream.expires_after(30s);
        auto [wec, wn] = co_await http::async_write(stream, res, useTuple);
        if (wec || !keepAlive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> BridgeServer::Impl::serveBridge(beast::tcp_stream stream, Request req) {
    auto session = std::make_shared<Session>(std::move(stream));
    // Takes over from the HTTP deadline, with limits for the handshake and for idle connections.
    session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    session->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "quillfen-bridge"); }));
    session->ws.read_message_max(kMessageLimit);
    auto [ec] = co_await session->ws.async_accept(req, useTuple);
    if (ec) co_return;
    // Registered only after the handshake, so emitEvent does not write to a socket that is not yet
    // a WebSocket.
    sessions.insert(session);
    ++connected;

    beast::flat_buffer buffer;
    for (;;) {
        auto [rec, n] = co_await session->ws.async_read(buffer, useTuple);
        if (rec) break;
        // Binary messages are ignored. The buffer is emptied in either case, or the next message
        // would be appended to this one.
        if (session->ws.got_text()) dispatch(session, beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
    }
    // Workers may still hold this session for calls under way; the flag makes send() drop their
    // answers.
    session->closed = true;
    sessions.erase(session);
    --connected;
}

// The callback runs away from the io thread, so the answer is posted back to where the session may
// be used. Holding the session keeps it valid until then, even if the page has disconnected.
void BridgeServer::Impl::dispatch(std::shared_ptr<Session> session, std::string message) {
    workers.submit(std::move(message), [this, session = std::move(session)](std::string answer) {
        net::post(io, [session, answer = std::move(answer)]() mutable { session->send(std::move(answer)); });
    });
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() { stop(); }

// Everything that can fail with an error result happens before the thread starts, so an early
// return has no thread to stop. An empty token asks for a random one.
Result<std::unique_ptr<BridgeServer>> BridgeServer::start(BridgeOptions opts) {
    if (opts.token.empty()) {
        auto token = randomToken();
        if (!token) return fail(token.error());
        opts.token = std::move(*token);
    }
    auto impl = std::make_unique<Impl>(std::move(opts));
    beast::error_code ec;
    auto address = net::ip::make_address(impl->opts.host, ec);
    if (ec) return fail("listen address " + impl->opts.host + ": " + ec.message());
    if (!address.is_loopback()) return fail("listen address " + impl->opts.host + ": not a loopback address");
    tcp::endpoint ep(address, impl->opts.port);
    auto& acc = impl->acceptor;
    if (acc.open(ep.protocol(), ec); ec) return fail("listen: " + ec.message());
    if (acc.bind(ep, ec); ec) {
        return fail("listen on " + impl->opts.host + ":" + std::to_string(impl->opts.port) + ": " + ec.message());
    }
    if (acc.listen(net::socket_base::max_listen_connections, ec); ec) return fail("listen: " + ec.message());
    // IPv6 addresses need brackets before a port, as in "[::1]:8080". The port is read back from
    // the acceptor because port 0 lets the system choose one.
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    impl->authority = host + ":" + std::to_string(acc.local_endpoint().port());
    impl->origin = "http://" + impl->authority;

    if (const PageAsset* page = findPageAsset("/index.html")) {
        impl->html = injectScript(page->bytes, bridgeScript(kTransport, impl->opts.binding.operations, impl->opts.notice));
    }

    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    net::co_spawn(impl->io, impl->acceptLoop(), net::detached);
    // Stays valid when impl is moved into the server, since only the unique_ptr moves and not the
    // Impl.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

const std::string& BridgeServer::origin() const { return impl_->origin; }
const std::string& BridgeServer::token() const { return impl_->opts.token; }
// The token is inserted without escaping, so one supplied by the caller must be fit for a URL
// query.
std::string BridgeServer::pageURL() const { return impl_->origin + "/?token=" + impl_->opts.token; }

void BridgeServer::emitEvent(std::string_view name, std::string payloadJson) {
    std::string message = encodeBridgeEvent(name, payloadJson);
    Impl* impl = impl_.get();
    // sessions belongs to the io thread, so the loop over it is posted there. Pages that connect
    // later do not get the event.
    net::post(impl->io, [impl, message = std::move(message)] {
        for (const auto& session : impl->sessions) session->send(message);
    });
}

// Only counts the request; there is no window here to show.
void BridgeServer::showWindow() { ++impl_->shows; }

void BridgeServer::quit() {
    {
        // Setting the flag under the lock keeps a waiter from missing the notification between its
        // check and its sleep.
        std::lock_guard lock(impl_->quitMu);
        impl_->quitRequested = true;
    }
    impl_->quitCv.notify_all();
}

void BridgeServer::waitForQuit() {
    std::unique_lock lock(impl_->quitMu);
    // Returns at once if quit() came first. The flag is not reset, so later waits return as well.
    impl_->quitCv.wait(lock, [&] { return impl_->quitRequested; });
}

int BridgeServer::windowShows() const { return impl_->shows.load(); }
size_t BridgeServer::connections() const { return impl_->connected.load(); }

// The order matters: the workers post to io, so they are joined while it still exists, and the io
// thread is joined before its sessions are cleared here. It must not be called on the io thread,
// which cannot join itself.
void BridgeServer::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    Impl* impl = impl_.get();
    net::post(impl->io, [impl] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        for (const auto& session : impl->sessions) {
            session->closed = true;
            // Closing the socket makes the pending read fail, which ends serveBridge. That
            // completion runs later and not inside this loop, so the set is not changed while it
            // is walked.
            beast::get_lowest_layer(session->ws).socket().close(ec);
        }
    });
    impl->workers.join();  // calls under way finish; their answers go nowhere
    impl->io.stop();
    if (impl->thread.joinable()) impl->thread.join();
    impl->sessions.clear();
}

}  // namespace quillfen::platform::loopback
