#include "daemon/net/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "daemon/net/curl_library.hpp"
#include "daemon/net/http_rules.hpp"
#include "daemon/os/tls_trust.hpp"
#include "daemon/util/ascii.hpp"
#include "daemon/util/headers.hpp"
#include "daemon/util/http_names.hpp"

namespace quillfen::daemon::net {
namespace {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::string describeLimit(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

// Bytes a URL may not carry as they are get encoded rather than refused, so a
// path taken from a webhook still reaches the local server.
Result<std::string> normaliseURL(std::string_view url) {
    auto escaped = http::escapeURL(url);
    if (!escaped) return fail("invalid URL \"" + std::string(url) + "\": control character in URL");
    return std::move(*escaped);
}

// The same as a view: `url` itself when it needs no escaping (the usual
// case, checked without a copy), else its escaped form kept in `held`.
Result<std::string_view> normaliseURL(std::string_view url, std::string& held) {
    if (!http::urlNeedsEscaping(url)) return url;
    auto escaped = normaliseURL(url);
    if (!escaped) return std::unexpected(escaped.error());
    held = std::move(*escaped);
    return std::string_view(held);
}

struct UrlParts {
    std::string scheme;
    std::string host;  // without brackets
    uint16_t port = 0;
    boost::urls::url_view parsed;  // over the text handed to urlParts
};

Result<UrlParts> urlParts(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail("invalid URL \"" + std::string(url) + "\": " + parsed.error().message());
    UrlParts p;
    p.parsed = *parsed;
    p.scheme = ascii::toLower(parsed->scheme());
    if (p.scheme != "http" && p.scheme != "https")
        return fail("invalid URL \"" + std::string(url) + "\": unsupported scheme \"" + p.scheme + "\"");
    p.host = std::string(parsed->encoded_host_address());
    if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
    if (p.host.empty()) return fail("invalid URL \"" + std::string(url) + "\": missing host");
    p.port = parsed->has_port() ? parsed->port_number() : (p.scheme == "https" ? 443 : 80);
    return p;
}

// The absolute URL a Location header points to, seen from `base`.
Result<std::string> resolveLocation(std::string_view base, std::string_view location) {
    auto b = normaliseURL(base);
    auto l = normaliseURL(location);
    if (!b || !l) return fail("invalid Location \"" + std::string(location) + "\"");
    auto baseURL = boost::urls::parse_uri(*b);
    auto ref = boost::urls::parse_uri_reference(*l);
    if (!baseURL || !ref) return fail("invalid Location \"" + std::string(location) + "\"");
    boost::urls::url out;
    auto resolved = boost::urls::resolve(*baseURL, *ref, out);
    if (!resolved) return fail("invalid Location \"" + std::string(location) + "\": " + resolved.error().message());
    out.remove_fragment();
    return std::string(out.buffer());
}

// Bytes libcurl reads from a connection at a time. Each transfer holds a
// buffer of this size from its start, also while it waits for the answer, so
// thousands of waiting transfers pay for it; a 64 KiB answer takes 16 reads.
constexpr long kReadPiece = 4096;

// libcurl's functions, once loaded: a transfer has an easy handle and the
// client a multi handle only after `curlLibrary()` succeeded.
const CurlLibrary& curl() { return **curlLibrary(); }

}  // namespace

std::string HttpResponse::header(std::string_view name) const { return headers::value(this->headers, name); }

Status checkRequest(const HttpRequest& request) {
    if (!http::isToken(request.method)) return fail("invalid method \"" + request.method + "\"");
    std::string held;
    auto url = normaliseURL(request.url, held);
    if (!url) return std::unexpected(url.error());
    auto parts = urlParts(*url);
    if (!parts) return std::unexpected(parts.error());
    return {};
}

namespace {

class TransferState;

// Requests to one server that refused them, waiting in the order in which
// they began to wait; only the first one tries the connection.
struct HoldLine {
    HoldLine(asio::io_context& io, std::string key) : timer(io), key(std::move(key)) {}
    asio::steady_timer timer;  // the first one's next try
    std::string key;           // "host port"
    std::deque<std::shared_ptr<TransferState>> waiting;
    std::chrono::milliseconds pause{50};
    bool trying = false;   // the first one's connection is being made
    bool writing = false;  // one that connected is writing its request
};

constexpr std::chrono::milliseconds kFirstHoldPause{50};
constexpr std::chrono::milliseconds kLongestHoldPause{1000};

}  // namespace

// The client's event loop: libcurl's multi handle driven by socket events
// and one timer on an io_context, either one of its own thread or the
// io_context of the caller's run. libcurl reports which sockets it wants
// watched; only those with events, and the transfers on them, are worked on,
// so many thousands of waiting transfers cost nothing while they wait.
//
// On its own thread, a work guard keeps the loop running for the client's
// life. On a run's io_context, the client holds nothing but what transfers in
// flight need (socket waits, the timer), so the run's loop ends when its own
// work does.
struct HttpClient::Core {
    // On `external` when given, otherwise on a loop of its own.
    explicit Core(asio::io_context* external);
    ~Core();

    // Runs `fn` on the client's loop; false when the client is stopping
    // (then `fn` is dropped).
    template <class Fn>
    bool post(Fn&& fn) {
        std::lock_guard lock(mu);
        if (stopping) return false;
        asio::post(io, std::forward<Fn>(fn));
        return true;
    }
    // Runs `fn` right away when called on the client's loop thread, so that
    // a transfer started there has its request on the way before the caller
    // goes on (and before anything the caller queued on the loop earlier,
    // such as the write of its event lines); posts it like `post` otherwise.
    template <class Fn>
    bool beginOrPost(Fn&& fn) {
        if (!io.get_executor().running_in_this_thread()) return post(std::forward<Fn>(fn));
        {
            std::lock_guard lock(mu);
            if (stopping) return false;
        }
        fn();
        return true;
    }
    // Own loop: ends every transfer with "cancelled", then stops the loop.
    void stop();
    // Run's loop, while it shuts down: drops every transfer without running
    // its completion, closes the connections and leaves nothing queued.
    void abandon();

    std::unique_ptr<asio::io_context> own;  // set when the client has a loop of its own
    bool beastHops = true;                  // plain-HTTP hops go on the Beast hop (PlainHop)
    asio::io_context& io;
    asio::steady_timer timer{io};
    CURLM* multi = nullptr;  // made (and libcurl loaded) for the first libcurl hop
    std::thread thread;

    std::mutex mu;  // guards `stopping`
    bool stopping = false;

    // Touched by the client's thread only.
    std::unordered_map<const TransferState*, std::shared_ptr<TransferState>> active;

    void begin(const std::shared_ptr<TransferState>& t);
    void cancel(const std::shared_ptr<TransferState>& t);

private:
    // A socket libcurl opened through us, watched on the io_context.
    struct Socket {
        explicit Socket(asio::io_context& io) : sock(io) {}
        asio::ip::tcp::socket sock;
        int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits libcurl asked for
        bool readArmed = false;
        bool writeArmed = false;
        bool closed = false;
    };

    static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int closeSocket(void* self, curl_socket_t fd);
    static int watchSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
    static int setTimer(CURLM* multi, long timeoutMs, void* self);

    void armTimer();
    void arm(const std::shared_ptr<Socket>& s, curl_socket_t fd);
    void act(curl_socket_t fd, int events);
    // Loads libcurl and makes the multi handle, unless done already.
    Status useCurl();
    void beginHop(const std::shared_ptr<TransferState>& t);
    void onDone(const std::shared_ptr<TransferState>& t, CURLcode code);
    // After a hop whose answer is a redirect: the next hop, or the failure.
    void followRedirect(const std::shared_ptr<TransferState>& t);

    // The plain-HTTP path (see PlainHop).
    void beginPlainHop(const std::shared_ptr<TransferState>& t, boost::urls::url_view url,
                       std::vector<asio::ip::tcp::endpoint> to);
    void plainConnect(const std::shared_ptr<TransferState>& t);
    void plainSend(const std::shared_ptr<TransferState>& t);
    void plainReadHeader(const std::shared_ptr<TransferState>& t);
    void plainReadBody(const std::shared_ptr<TransferState>& t);
    // A kept connection failed before any byte of the answer: the request
    // goes again on a new one. False when that was done already.
    bool plainRetry(const std::shared_ptr<TransferState>& t);
    // Ends the hop; its connection is kept when `keep` and the rules allow.
    void plainEnd(const std::shared_ptr<TransferState>& t, bool keep);
    // The answer is complete (or cut at the cap): the transfer's result.
    void plainAnswered(const std::shared_ptr<TransferState>& t, bool keep);
    void plainFail(const std::shared_ptr<TransferState>& t, const std::string& why);
    // Kept plain-HTTP connections by "host port", the newest last.
    std::unordered_map<std::string, std::vector<std::unique_ptr<asio::ip::tcp::socket>>> plainIdle_;
    size_t plainIdleCount_ = 0;
    void dropIdle(const std::string& key);

    // The hold (see http_client.hpp): lines of requests waiting for a
    // server that refused them, by "host port".
    std::unordered_map<std::string, std::shared_ptr<HoldLine>> holdLines_;
    uint64_t begun_ = 0;  // transfers begun
    // A request with a hold can wait for its hop's server: refused before
    // anything of it was written, on its first hop.
    static bool mayHold(const std::shared_ptr<TransferState>& t);
    // Puts the request at the end of its server's line (made when missing).
    // `why`: the refusal that sent it there; empty when it joins a line
    // that is there already.
    void holdJoin(const std::shared_ptr<TransferState>& t, const std::string& why);
    // The line's first request tried and was refused again.
    void holdRefused(const std::shared_ptr<TransferState>& t, const std::string& why);
    // The line's first request connected: it leaves the line, which waits
    // until its request is written (holdWritten) before the next one tries.
    void holdConnected(const std::shared_ptr<TransferState>& t);
    void holdWritten(const std::shared_ptr<TransferState>& t);
    // The request leaves its line without having connected.
    void holdLeave(const std::shared_ptr<TransferState>& t);
    // The line's first request tries after the line's pause, or at once.
    void holdArm(const std::shared_ptr<HoldLine>& line);
    void holdTry(const std::shared_ptr<HoldLine>& line);
    // After its first request left: the next one tries, or the line ends.
    void holdNext(const std::shared_ptr<HoldLine>& line);
    void finish(const std::shared_ptr<TransferState>& t, HttpResult result);

    // Connection reuse. libcurl finds a reusable connection by walking every
    // connection it has to the host, in use or not, and trims its cache by
    // walking all of them; with thousands of parallel transfers to one local
    // server that grows quadratic. So the client counts the connections each
    // origin may have idle and lets a transfer look for one only then, and in
    // a burst of more than kKeptConnections parallel transfers it closes
    // connections after use instead of keeping them.
    static constexpr size_t kKeptConnections = 256;
    void noteIdleConnection(const std::string& origin);
    std::unordered_map<std::string, size_t> idle_;

    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    // A run's client reads the proxy settings once, at its first transfer
    // without settings of its own.
    std::optional<ProxySettings> runProxy_;
    std::optional<Clock::time_point> timerDue_;  // when libcurl wants its timers looked at
    bool timerArmed_ = false;
    bool timeoutPosted_ = false;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Largest header block of an answer taken (libcurl's limit as well).
constexpr uint32_t kHeaderLimit = 100 * 1024;

// One hop over plain HTTP without a proxy to an address on this machine or
// an IP literal, done with Beast on the client's loop instead of libcurl.
// Those are the hops of deliveries to the local server: such a transfer
// holds a socket, a parser and a small buffer instead of libcurl's easy
// handle, connection and read buffer, and its work is a few calls instead
// of libcurl's state machine. The request is written as libcurl writes it
// and the answer taken with the same rules, limits and error texts.
struct PlainHop {
    explicit PlainHop(asio::io_context& io) : timer(io) {}

    std::unique_ptr<tcp::socket> sock;
    asio::steady_timer timer;  // the exchange's deadline
    beast::flat_buffer buffer;
    std::unique_ptr<bhttp::response_parser<bhttp::string_body>> parser;  // made when the answer begins
    std::string head;        // request line and header block
    bool sendBody = false;   // the request's body follows the head
    std::vector<tcp::endpoint> to;  // addresses to try, in order
    size_t next = 0;
    std::string key;         // "host port": the kept connections it may use
    bool reused = false;     // on a kept connection
    bool retried = false;
    bool over = false;       // ended: handlers still queued do nothing

    void stop() {
        over = true;
        timer.cancel();
        if (sock) {
            boost::system::error_code ec;
            sock->close(ec);  // operations still pending end with "aborted"
        }
    }
};

// The addresses of a plain-HTTP hop: an IP literal itself, "localhost" as
// ::1 and then 127.0.0.1 (as libcurl takes it, without asking a resolver).
// Empty for host names, which stay with libcurl and its resolver.
std::vector<tcp::endpoint> plainAddresses(const std::string& host, uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) return {tcp::endpoint(address, port)};
    if (ascii::iequals(host, "localhost"))
        return {tcp::endpoint(asio::ip::address_v6::loopback(), port), tcp::endpoint(asio::ip::address_v4::loopback(), port)};
    return {};
}

// True when the server has closed a kept connection (or sent on it
// unasked): a look at the socket without waiting and without taking data.
bool closedByPeer(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    if (ec) return true;
    char byte;
    sock.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec != asio::error::would_block;
}

class TransferState : public HttpClient::Transfer, public std::enable_shared_from_this<TransferState> {
public:
    TransferState(std::weak_ptr<HttpClient::Core> core, HttpRequest request, HttpClient::Completion done)
        : core_(std::move(core)), req(std::move(request)), done(std::move(done)) {}

    ~TransferState() override {
        if (list != nullptr) curl().slist_free_all(list);
        if (easy != nullptr) curl().easy_cleanup(easy);
    }

    void cancel() override {
        if (cancelled.exchange(true)) return;
        if (auto core = core_.lock()) {
            core->post([core = core.get(), self = shared_from_this()] { core->cancel(self); });
        }
    }

    std::string failurePrefix() const { return firstMethod + " " + firstURL + ": "; }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<TransferState*>(user);
        size_t n = size * count;
        t->headerLine(std::string_view(data, n));
        return n;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<TransferState*>(user);
        size_t n = size * count;
        if (t->redirecting) {
            t->stop = Stop::redirect;  // the body of a redirect is not wanted
            return 0;
        }
        size_t room = t->req.maxBody - t->resp.body.size();
        if (n > room) {
            t->resp.body.append(data, room);
            t->resp.bodyTruncated = true;
            t->stop = Stop::cap;
            return 0;
        }
        t->resp.body.append(data, n);
        return n;
    }

    void headerLine(std::string_view line) {
        line = trim(line);
        if (line.starts_with("HTTP/")) {
            // A new response begins: an interim one, a redirect hop or the final one.
            resp.headers.clear();
            resp.reason.clear();
            headersDone = false;
            redirecting = false;
            size_t sp = line.find(' ');
            resp.status = 0;
            if (sp != std::string_view::npos) {
                std::string_view rest = line.substr(sp + 1);
                size_t i = 0;
                while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') resp.status = resp.status * 10 + (rest[i++] - '0');
                resp.reason = std::string(trim(rest.substr(i)));
            }
            return;
        }
        if (headersDone) return;  // trailers
        if (line.empty()) {
            if (resp.status >= 200) {
                headersDone = true;
                headersAt = Clock::now();
                redirecting = isRedirect(resp.status, resp.headers);
            }
            return;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !resp.headers.empty()) {
            resp.headers.back().second += " ";
            resp.headers.back().second += trim(line);
            return;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }

    std::weak_ptr<HttpClient::Core> core_;
    HttpRequest req;  // the hop being sent
    HttpClient::Completion done;
    std::atomic<bool> cancelled{false};

    // Touched by the client's thread only.
    enum class Stop { none, cap, redirect };
    CURL* easy = nullptr;
    curl_slist* list = nullptr;
    std::unique_ptr<char[]> errbuf;  // libcurl's error text; made for the first libcurl hop
    const ProxySettings* proxy = nullptr;  // the request's own, or the client's
    std::string firstMethod, firstURL, firstHost;
    std::chrono::milliseconds limit{0};
    Clock::time_point started, deadline;
    int hops = 0;
    bool finished = false;
    std::string origin;             // scheme, host, port and proxy of this hop
    bool keepConnection = false;    // this hop's connection stays open for reuse
    HttpResponse resp;
    bool headersDone = false;
    bool redirecting = false;
    Stop stop = Stop::none;
    std::optional<Clock::time_point> headersAt;
    std::shared_ptr<PlainHop> plain;  // the hop in flight when it is a plain-HTTP one
    // The hold: when it ends, the line the request waits in, and the line
    // it left by connecting, until its request is written.
    std::optional<Clock::time_point> holdUntil;
    uint64_t seq = 0;  // the order in which transfers began, for the lines
    std::shared_ptr<HoldLine> line;
    std::shared_ptr<HoldLine> released;
};

}  // namespace

HttpClient::Core::Core(asio::io_context* external)
    : own(external ? nullptr : std::make_unique<asio::io_context>(1)), io(external ? *external : *own) {
    if (own) work_.emplace(io.get_executor());
}

Status HttpClient::Core::useCurl() {
    if (multi != nullptr) return {};
    auto library = curlLibrary();
    if (!library) return std::unexpected(library.error());
    const CurlLibrary& cu = **library;
    multi = cu.multi_init();
    if (multi == nullptr) return fail("cannot create a transfer");
    cu.multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::watchSocket);
    cu.multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    cu.multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::setTimer);
    cu.multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // The cache may hold the kept connections of a few origins. (libcurl's
    // default follows the number of running transfers, so the end of a burst
    // would close nearly all of them.)
    cu.multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(4 * kKeptConnections));
    return {};
}

HttpClient::Core::~Core() {
    // Closes the kept connections (through closeSocket) while the io_context
    // still exists.
    if (multi != nullptr) curl().multi_cleanup(multi);
    sockets_.clear();
}

void HttpClient::Core::stop() {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
    // Runs after every start and cancel posted before it.
    asio::post(io, [this] {
        auto left = active;
        for (const auto& [key, t] : left) finish(t, fail(t->failurePrefix() + "cancelled"));
        timer.cancel();
        work_.reset();
        io.stop();
    });
}

void HttpClient::Core::abandon() {
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    std::vector<Completion> dropped;
    auto left = std::move(active);
    active.clear();
    for (auto& [key, t] : left) {
        if (t->easy != nullptr) curl().multi_remove_handle(multi, t->easy);
        if (t->plain) t->plain->stop();
        t->finished = true;
        dropped.push_back(std::move(t->done));
        t->done = nullptr;
    }
    // Closes the kept connections (through closeSocket) while the loop's
    // socket service still exists.
    if (multi != nullptr) curl().multi_cleanup(multi);
    multi = nullptr;
    sockets_.clear();
    plainIdle_.clear();
    plainIdleCount_ = 0;
    for (auto& [key, line] : holdLines_) {
        for (auto& t : line->waiting) t->line.reset();
        line->timer.cancel();
    }
    holdLines_.clear();
    timer.cancel();
    // Destroys the waiting coroutines without resuming them.
    dropped.clear();
}

curl_socket_t HttpClient::Core::openSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* core = static_cast<Core*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM ||
        (address->family != AF_INET && address->family != AF_INET6))
        return CURL_SOCKET_BAD;
    auto s = std::make_shared<Socket>(core->io);
    boost::system::error_code ec;
    s->sock.open(address->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    if (ec) return CURL_SOCKET_BAD;
    curl_socket_t fd = s->sock.native_handle();
    core->sockets_[fd] = std::move(s);
    return fd;
}

int HttpClient::Core::closeSocket(void* self, curl_socket_t fd) {
    auto* core = static_cast<Core*>(self);
    auto it = core->sockets_.find(fd);
    if (it == core->sockets_.end()) return 0;
    it->second->closed = true;
    boost::system::error_code ec;
    it->second->sock.close(ec);  // waits still pending end with "aborted"
    core->sockets_.erase(it);
    return 0;
}

int HttpClient::Core::watchSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* core = static_cast<Core*>(self);
    auto it = core->sockets_.find(fd);
    if (it == core->sockets_.end()) return 0;
    // A wait already pending for a direction libcurl no longer wants is left
    // to end on its own; its event is then dropped. On a run's loop, a socket
    // libcurl stops watching altogether (a kept connection between transfers)
    // has its waits cancelled, so that they do not keep the loop running.
    auto& s = it->second;
    s->want = what == CURL_POLL_REMOVE ? 0 : what;
    if (s->want == 0 && !core->own && (s->readArmed || s->writeArmed)) {
        boost::system::error_code ec;
        s->sock.cancel(ec);
    }
    core->arm(s, fd);
    return 0;
}

int HttpClient::Core::setTimer(CURLM*, long timeoutMs, void* self) {
    auto* core = static_cast<Core*>(self);
    if (timeoutMs < 0) {
        core->timerDue_.reset();  // an armed wait then ends without a call
        if (!core->own && core->timerArmed_) {
            // On a run's loop a pending wait would keep the loop from ending.
            core->timerArmed_ = false;
            core->timer.cancel();
        }
        return 0;
    }
    if (timeoutMs == 0) {
        // At once, but not from inside this callback.
        core->timerDue_.reset();
        if (!core->timeoutPosted_) {
            core->timeoutPosted_ = true;
            asio::post(core->io, [core] {
                core->timeoutPosted_ = false;
                core->act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }
    core->timerDue_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    core->armTimer();
    return 0;
}

// Re-arming the timer costs a system call whenever it is the loop's next
// one, and libcurl moves its time-out with nearly every transfer started.
// An armed wait that ends no later than the new time is therefore kept; when
// it ends early it re-arms itself for the time libcurl last asked for.
// (libcurl does not repeat a time-out it already gave.)
void HttpClient::Core::armTimer() {
    if (timerArmed_ && timer.expiry() <= *timerDue_) return;
    timerArmed_ = true;
    timer.expires_at(*timerDue_);  // an armed wait ends with "aborted"
    timer.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        timerArmed_ = false;
        if (!timerDue_) return;
        if (Clock::now() < *timerDue_) return armTimer();
        timerDue_.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
    });
}

void HttpClient::Core::arm(const std::shared_ptr<Socket>& s, curl_socket_t fd) {
    auto watch = [this, s, fd](asio::socket_base::wait_type type, int pollBit, int selectBit, bool Socket::*armed) {
        if ((s->want & pollBit) == 0 || (*s).*armed) return;
        (*s).*armed = true;
        s->sock.async_wait(type, [this, s, fd, pollBit, selectBit, armed](boost::system::error_code ec) {
            (*s).*armed = false;
            if (s->closed) return;
            // A cancelled wait, or one for a direction no longer wanted: only
            // re-arm what libcurl wants now.
            if (ec != asio::error::operation_aborted && (s->want & pollBit) != 0) act(fd, ec ? CURL_CSELECT_ERR : selectBit);
            if (!s->closed) arm(s, fd);
        });
    };
    watch(asio::socket_base::wait_read, CURL_POLL_IN, CURL_CSELECT_IN, &Socket::readArmed);
    watch(asio::socket_base::wait_write, CURL_POLL_OUT, CURL_CSELECT_OUT, &Socket::writeArmed);
}

// Lets libcurl work on socket `fd` (or on its timers), then handles the
// transfers that ended.
void HttpClient::Core::act(curl_socket_t fd, int events) {
    int running = 0;
    curl().multi_socket_action(multi, fd, events, &running);
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        CURLcode code = msg->data.result;
        auto it = active.find(static_cast<const TransferState*>(priv));
        if (it != active.end()) onDone(std::shared_ptr<TransferState>(it->second), code);
    }
}

void HttpClient::Core::begin(const std::shared_ptr<TransferState>& t) {
    active.emplace(t.get(), t);
    t->seq = ++begun_;
    if (t->cancelled) return finish(t, fail(t->failurePrefix() + "cancelled"));
    // The URL is checked with every hop, in beginHop.
    if (!http::isToken(t->req.method)) return finish(t, fail("invalid method \"" + t->req.method + "\""));
    if (t->req.proxy) {
        t->proxy = &*t->req.proxy;
    } else if (own) {
        t->req.proxy = ProxySettings::fromSystem();
        t->proxy = &*t->req.proxy;
    } else {
        if (!runProxy_) runProxy_ = ProxySettings::fromSystem();
        t->proxy = &*runProxy_;
    }
    beginHop(t);
}

void HttpClient::Core::cancel(const std::shared_ptr<TransferState>& t) {
    if (active.count(t.get()) != 0) finish(t, fail(t->failurePrefix() + "cancelled"));
}

void HttpClient::Core::beginHop(const std::shared_ptr<TransferState>& t) {
    HttpRequest& req = t->req;
    std::string held;
    auto url = normaliseURL(req.url, held);
    if (!url) return finish(t, std::unexpected(url.error()));
    auto parts = urlParts(*url);
    if (!parts) return finish(t, std::unexpected(parts.error()));
    if (t->hops == 0) t->firstHost = parts->host;

    for (const auto& [name, value] : req.headers) {
        if (!http::isToken(name)) return finish(t, fail(t->failurePrefix() + "invalid header field name \"" + name + "\""));
        if (!http::isValidHeaderValue(value))
            return finish(t, fail(t->failurePrefix() + "invalid header field value for \"" + name + "\""));
    }

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - Clock::now());
    if (left.count() <= 0) return finish(t, fail(t->failurePrefix() + "timed out after " + describeLimit(t->limit)));

    t->resp = HttpResponse{};
    t->headersDone = false;
    t->redirecting = false;
    t->stop = TransferState::Stop::none;
    t->headersAt.reset();
    t->keepConnection = active.size() <= kKeptConnections;

    std::string proxy = t->proxy->proxyFor(parts->scheme, parts->host, parts->port);
    if (beastHops && proxy.empty() && parts->scheme == "http") {
        auto to = plainAddresses(parts->host, parts->port);
        if (!to.empty()) return beginPlainHop(t, parts->parsed, std::move(to));
    }

    if (Status ready = useCurl(); !ready) return finish(t, fail(t->failurePrefix() + ready.error().text()));
    if (t->easy == nullptr && (t->easy = curl().easy_init()) == nullptr)
        return finish(t, fail(t->failurePrefix() + "cannot create a transfer"));
    if (t->list != nullptr) {
        curl().slist_free_all(t->list);
        t->list = nullptr;
    }
    // The list is linked here with its tail kept: curl_slist_append walks to
    // the end on every call, seconds of work for a request with 100,000 headers.
    curl_slist* tail = nullptr;
    auto append = [&](const char* line) {
        curl_slist* node = curl().slist_append(nullptr, line);
        if (node == nullptr) return false;
        (tail != nullptr ? tail->next : t->list) = node;
        tail = node;
        return true;
    };
    for (const auto& [name, value] : req.headers) {
        if (isFramingHeader(name)) continue;
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (!append(line.c_str())) return finish(t, fail(t->failurePrefix() + "out of memory"));
    }
    // Switch off headers libcurl would otherwise add by itself.
    if ((!headers::has(req.headers, "Expect") && !append("Expect:")) ||
        (!headers::has(req.headers, "Content-Type") && !append("Content-Type:")))
        return finish(t, fail(t->failurePrefix() + "out of memory"));

    CURL* e = t->easy;
    curl().easy_reset(e);
    if (!t->errbuf) t->errbuf = std::make_unique<char[]>(CURL_ERROR_SIZE);
    t->errbuf[0] = '\0';

    curl().easy_setopt(e, CURLOPT_URL, std::string(*url).c_str());  // libcurl keeps a copy
    curl().easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Core::openSocket);
    curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Core::closeSocket);
    curl().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.get());
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, long(left.count()));
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &TransferState::onHeader);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &TransferState::onBody);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kReadPiece);
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->list);
    curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" means a direct connection

    t->origin = parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port) + " " + proxy;
    auto idle = idle_.find(t->origin);
    bool reuse = idle != idle_.end();
    if (reuse && --idle->second == 0) idle_.erase(idle);
    curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, reuse ? 0L : 1L);
    curl().easy_setopt(e, CURLOPT_FORBID_REUSE, t->keepConnection ? 0L : 1L);
    if (!req.caFile.empty()) curl().easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
    else os::trustSystemAuthorities(e);

    const std::string& m = req.method;
    const bool withBody = sendsBody(m, req.body);
    if (m == "HEAD") {
        curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "POST") {
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
        curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    } else {
        if (m != "GET" || withBody) curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        if (withBody) {
            curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
            curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        } else {
            curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
    }
    curl().multi_add_handle(multi, e);
}

void HttpClient::Core::noteIdleConnection(const std::string& origin) {
    auto it = idle_.find(origin);
    if (it == idle_.end()) {
        // Counts left behind by connections the server or the cache closed
        // only cost a needless search; past this size they are dropped.
        if (idle_.size() >= kKeptConnections) idle_.clear();
        it = idle_.emplace(origin, 0).first;
    }
    if (it->second < kKeptConnections) ++it->second;
}

void HttpClient::Core::onDone(const std::shared_ptr<TransferState>& t, CURLcode code) {
    curl().multi_remove_handle(multi, t->easy);
    // A transfer that ended well left its connection in the cache, unless it
    // was to be closed. (One stopped early by us or by an error is closed.)
    if (code == CURLE_OK && t->keepConnection) noteIdleConnection(t->origin);
    if (t->cancelled) return finish(t, fail(t->failurePrefix() + "cancelled"));

    bool stoppedByUs = code == CURLE_WRITE_ERROR && t->stop != TransferState::Stop::none;
    auto headersAfter = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t->headersAt.value_or(Clock::now()) - t->started);
    };

    if (t->headersDone && t->redirecting) return followRedirect(t);

    if (code == CURLE_OK || stoppedByUs) {
        t->resp.headersAfter = headersAfter();
        return finish(t, std::move(t->resp));
    }

    std::string why;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        why = "timed out after " + describeLimit(t->limit);
    } else if (code == CURLE_COULDNT_CONNECT) {
        long osErr = 0;
        curl().easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &osErr);
        // The system's own words for its error code (errno, or Winsock's on Windows).
        why = osErr != 0 ? "connect: " + boost::system::error_code(int(osErr), boost::system::system_category()).message()
                         : std::string(t->errbuf.get());
    }
    if (why.empty()) why = t->errbuf[0] != '\0' ? std::string(t->errbuf.get()) : std::string(curl().easy_strerror(code));

    t->resp.headersAfter = headersAfter();
    finish(t, failedTransfer(std::move(t->resp), t->headersDone, Error(t->failurePrefix() + why)));
}

void HttpClient::Core::followRedirect(const std::shared_ptr<TransferState>& t) {
    if (t->hops >= t->req.maxRedirects)
        return finish(t, fail(t->failurePrefix() + "stopped after " + std::to_string(t->req.maxRedirects) + " redirects"));
    auto next = resolveLocation(t->req.url, t->resp.header("Location"));
    if (!next) return finish(t, fail(t->failurePrefix() + "redirect: " + next.error().text()));
    auto parts = urlParts(*next);
    if (!parts) return finish(t, fail(t->failurePrefix() + "redirect: " + parts.error().text()));
    HttpRequest& req = t->req;
    prepareRedirect(req, t->resp.status, sameSite(t->firstHost, parts->host));
    req.url = *next;
    ++t->hops;
    return beginHop(t);
}

// The plain-HTTP path. Every handler holds the transfer and its hop; once
// the hop is over (ended, cancelled, timed out) a handler still queued does
// nothing.
void HttpClient::Core::beginPlainHop(const std::shared_ptr<TransferState>& t, boost::urls::url_view url,
                                     std::vector<tcp::endpoint> to) {
    const HttpRequest& req = t->req;
    auto h = std::make_shared<PlainHop>(io);
    t->plain = h;
    h->to = std::move(to);
    uint16_t port = h->to.front().port();
    h->key = ascii::toLower(url.encoded_host_address()) + " " + std::to_string(port);

    // As libcurl writes it: the request line, Host (without the scheme's own
    // port), Accept unless given, the caller's headers in their order, and a
    // Content-Length for POST, PUT and PATCH and for every body (none for HEAD).
    std::string target(url.encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    std::string& head = h->head;
    head.reserve(256);
    head += req.method;
    head += ' ';
    head += target;
    head += " HTTP/1.1\r\nHost: ";
    head += url.encoded_host();
    if (port != 80) head += ":" + std::to_string(port);
    head += "\r\n";
    if (!headers::has(req.headers, "Accept")) head += "Accept: */*\r\n";
    for (const auto& [name, value] : req.headers) {
        if (isFramingHeader(name)) continue;
        head += name;
        head += value.empty() ? ":" : ": ";
        head += value;
        head += "\r\n";
    }
    h->sendBody = sendsBody(req.method, req.body);
    if (h->sendBody) head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    head += "\r\n";

    h->timer.expires_at(t->deadline);
    h->timer.async_wait([this, t, h](boost::system::error_code ec) {
        if (ec || h->over) return;
        plainFail(t, "timed out after " + describeLimit(t->limit));
    });

    const bool holds = t->req.hold.count() > 0;
    if (holds && !holdLines_.empty() && t->hops == 0 && holdLines_.count(h->key) != 0) return holdJoin(t, {});

    for (auto kept = plainIdle_.find(h->key); kept != plainIdle_.end(); kept = plainIdle_.find(h->key)) {
        auto sock = std::move(kept->second.back());
        kept->second.pop_back();
        --plainIdleCount_;
        if (kept->second.empty()) plainIdle_.erase(kept);
        // A request with a hold is not written on a connection the server
        // has closed (a server that went away): it would count as sent, and
        // could no longer wait for the server to come back.
        if (holds && closedByPeer(*sock)) continue;
        h->sock = std::move(sock);
        h->reused = true;
        return plainSend(t);
    }
    plainConnect(t);
}

void HttpClient::Core::plainConnect(const std::shared_ptr<TransferState>& t) {
    auto h = t->plain;
    h->reused = false;
    h->buffer.clear();
    const tcp::endpoint& to = h->to[h->next];
    h->sock = std::make_unique<tcp::socket>(io);
    boost::system::error_code opened;
    h->sock->open(to.protocol(), opened);
    auto connected = [this, t, h](boost::system::error_code ec) {
        if (h->over) return;
        if (ec) {
            if (++h->next < h->to.size()) return plainConnect(t);
            std::string why = "connect: " + ec.message();
            if (ec == asio::error::connection_refused && mayHold(t))
                return t->line ? holdRefused(t, why) : holdJoin(t, why);
            return plainFail(t, why);
        }
        if (t->line) holdConnected(t);
        boost::system::error_code ignored;
        h->sock->set_option(tcp::no_delay(true), ignored);
        plainSend(t);
    };
    if (opened) return connected(opened);
    h->sock->async_connect(to, connected);
}

bool HttpClient::Core::plainRetry(const std::shared_ptr<TransferState>& t) {
    auto h = t->plain;
    if (!h->reused || h->retried) return false;
    h->retried = true;
    boost::system::error_code ignored;
    h->sock->close(ignored);
    h->next = 0;
    plainConnect(t);
    return true;
}

void HttpClient::Core::plainSend(const std::shared_ptr<TransferState>& t) {
    auto h = t->plain;
    std::array<asio::const_buffer, 2> out{asio::buffer(h->head),
                                          h->sendBody ? asio::buffer(t->req.body) : asio::const_buffer()};
    asio::async_write(*h->sock, out, [this, t, h](boost::system::error_code ec, size_t) {
        if (h->over) return;
        if (t->released) holdWritten(t);
        if (ec) {
            if (plainRetry(t)) return;
            return plainFail(t, "Send failure: " + ec.message());
        }
        // Only a kept connection may need the request again (plainRetry).
        if (!h->reused || h->retried) std::string().swap(h->head);
        // Waits for the answer's first bytes before the parser and its
        // buffer are made: a slow server's waiting transfers hold neither.
        h->sock->async_wait(tcp::socket::wait_read, [this, t, h](boost::system::error_code) {
            if (h->over) return;
            plainReadHeader(t);  // an error shows again in the read
        });
    });
}

void HttpClient::Core::plainReadHeader(const std::shared_ptr<TransferState>& t) {
    auto h = t->plain;
    h->parser = std::make_unique<bhttp::response_parser<bhttp::string_body>>();
    h->parser->header_limit(kHeaderLimit);
    h->parser->body_limit(boost::none);  // the cap is applied as the body arrives
    if (t->req.method == "HEAD") h->parser->skip(true);
    bhttp::async_read_header(*h->sock, h->buffer, *h->parser, [this, t, h](boost::system::error_code ec, size_t) {
        if (h->over) return;
        if (ec) {
            // A kept connection the server had closed meanwhile.
            if (!h->parser->got_some() && plainRetry(t)) return;
            if (ec == bhttp::error::end_of_stream) return plainFail(t, "Empty reply from server");
            if (ec.category() == boost::system::system_category() || ec == asio::error::eof)
                return plainFail(t, "Recv failure: " + ec.message());
            return plainFail(t, "invalid answer: " + ec.message());
        }
        auto& answer = h->parser->get();
        int status = answer.result_int();
        // An interim answer: the final one follows on the same connection.
        if (status >= 100 && status < 200 && status != 101) return plainReadHeader(t);

        t->resp.status = status;
        t->resp.reason = std::string(answer.reason());
        for (const auto& field : answer)
            t->resp.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        t->headersDone = true;
        t->headersAt = Clock::now();
        t->redirecting = isRedirect(status, t->resp.headers);
        if (t->redirecting) {
            // The body of a redirect is not wanted.
            plainEnd(t, false);
            return followRedirect(t);
        }
        if (h->parser->is_done()) return plainAnswered(t, h->parser->keep_alive());
        h->buffer.reserve(static_cast<size_t>(kReadPiece));
        plainReadBody(t);
    });
}

void HttpClient::Core::plainReadBody(const std::shared_ptr<TransferState>& t) {
    auto h = t->plain;
    bhttp::async_read_some(*h->sock, h->buffer, *h->parser, [this, t, h](boost::system::error_code ec, size_t) {
        if (h->over) return;
        std::string& body = h->parser->get().body();
        if (body.size() > t->req.maxBody) {
            // Past the cap: keep its first bytes and stop reading.
            body.resize(t->req.maxBody);
            t->resp.bodyTruncated = true;
            return plainAnswered(t, false);
        }
        if (ec) {
            if (ec == bhttp::error::partial_message) {
                auto left = h->parser->content_length_remaining();
                return plainFail(t, left ? "transfer closed with " + std::to_string(*left) + " bytes remaining to read"
                                         : std::string("transfer closed with outstanding read data remaining"));
            }
            return plainFail(t, "Recv failure: " + ec.message());
        }
        if (h->parser->is_done()) return plainAnswered(t, h->parser->keep_alive());
        plainReadBody(t);
    });
}

void HttpClient::Core::plainEnd(const std::shared_ptr<TransferState>& t, bool keep) {
    auto h = t->plain;
    if (h->over) return;
    if (keep && t->keepConnection && h->buffer.size() == 0 && plainIdleCount_ < 4 * kKeptConnections) {
        h->over = true;
        h->timer.cancel();
        plainIdle_[h->key].push_back(std::move(h->sock));
        ++plainIdleCount_;
        return;
    }
    h->stop();
}

void HttpClient::Core::plainAnswered(const std::shared_ptr<TransferState>& t, bool keep) {
    auto h = t->plain;
    if (h->parser) t->resp.body = std::move(h->parser->get().body());
    plainEnd(t, keep);
    t->resp.headersAfter = std::chrono::duration_cast<std::chrono::milliseconds>(*t->headersAt - t->started);
    finish(t, std::move(t->resp));
}

void HttpClient::Core::plainFail(const std::shared_ptr<TransferState>& t, const std::string& why) {
    auto h = t->plain;
    plainEnd(t, false);
    if (t->headersDone) {
        if (h->parser) t->resp.body = std::move(h->parser->get().body());
        t->resp.headersAfter = std::chrono::duration_cast<std::chrono::milliseconds>(*t->headersAt - t->started);
    }
    finish(t, failedTransfer(std::move(t->resp), t->headersDone, Error(t->failurePrefix() + why)));
}

void HttpClient::Core::finish(const std::shared_ptr<TransferState>& t, HttpResult result) {
    if (t->line) holdLeave(t);
    if (t->released) holdWritten(t);
    if (t->easy != nullptr) curl().multi_remove_handle(multi, t->easy);  // harmless when not added
    if (t->plain && !t->plain->over) t->plain->stop();
    active.erase(t.get());
    if (t->finished) return;
    t->finished = true;
    auto done = std::move(t->done);
    t->done = nullptr;
    if (done) done(std::move(result));
}

void HttpClient::Core::dropIdle(const std::string& key) {
    auto kept = plainIdle_.find(key);
    if (kept == plainIdle_.end()) return;
    plainIdleCount_ -= kept->second.size();
    plainIdle_.erase(kept);
}

bool HttpClient::Core::mayHold(const std::shared_ptr<TransferState>& t) {
    return t->req.hold.count() > 0 && t->hops == 0 && !t->plain->retried;
}

void HttpClient::Core::holdJoin(const std::shared_ptr<TransferState>& t, const std::string& why) {
    const auto now = Clock::now();
    if (!t->holdUntil) t->holdUntil = std::min(now + t->req.hold, t->deadline);
    if (!why.empty()) {
        if (now >= *t->holdUntil) return plainFail(t, why);
        // The server is gone: the connections kept to it are closed ones.
        dropIdle(t->plain->key);
    }
    auto& line = holdLines_[t->plain->key];
    if (!line) line = std::make_shared<HoldLine>(io, t->plain->key);
    t->line = line;
    // In the order the transfers began: refusals of a burst may come back
    // in another order than its connections were asked for.
    auto at = std::find_if(line->waiting.begin(), line->waiting.end(), [&](const auto& w) { return w->seq > t->seq; });
    line->waiting.insert(at, t);
    if (t->req.onHold) t->req.onHold(true);
    if (line->waiting.front() == t && !line->trying && !line->writing) holdArm(line);
}

void HttpClient::Core::holdArm(const std::shared_ptr<HoldLine>& line) {
    const auto& first = line->waiting.front();
    line->timer.expires_at(std::min(Clock::now() + line->pause, *first->holdUntil));
    line->timer.async_wait([this, weak = std::weak_ptr<HoldLine>(line)](boost::system::error_code ec) {
        auto line = weak.lock();
        if (ec || !line || line->trying || line->writing || line->waiting.empty()) return;
        holdTry(line);
    });
}

void HttpClient::Core::holdTry(const std::shared_ptr<HoldLine>& line) {
    line->trying = true;
    auto t = line->waiting.front();
    t->plain->next = 0;
    plainConnect(t);
}

void HttpClient::Core::holdRefused(const std::shared_ptr<TransferState>& t, const std::string& why) {
    auto line = t->line;
    line->trying = false;
    if (Clock::now() >= *t->holdUntil) {
        holdLeave(t);
        return plainFail(t, why);
    }
    line->pause = std::min(line->pause * 2, kLongestHoldPause);
    holdArm(line);
}

void HttpClient::Core::holdConnected(const std::shared_ptr<TransferState>& t) {
    auto line = std::move(t->line);
    line->trying = false;
    line->writing = true;
    line->pause = kFirstHoldPause;
    std::erase(line->waiting, t);
    t->released = std::move(line);
    if (t->req.onHold) t->req.onHold(false);
}

void HttpClient::Core::holdWritten(const std::shared_ptr<TransferState>& t) {
    auto line = std::move(t->released);
    line->writing = false;
    holdNext(line);
}

void HttpClient::Core::holdLeave(const std::shared_ptr<TransferState>& t) {
    auto line = std::move(t->line);
    const bool first = !line->waiting.empty() && line->waiting.front() == t;
    std::erase(line->waiting, t);
    if (t->req.onHold) t->req.onHold(false);
    if (!first) return;
    line->trying = false;
    line->timer.cancel();
    holdNext(line);
}

void HttpClient::Core::holdNext(const std::shared_ptr<HoldLine>& line) {
    if (line->trying || line->writing) return;
    if (!line->waiting.empty()) return holdTry(line);
    auto it = holdLines_.find(line->key);
    if (it != holdLines_.end() && it->second == line) holdLines_.erase(it);
}

HttpClient::HttpClient(PlainHops plainHops) : core_(std::make_shared<Core>(nullptr)) {
    core_->beastHops = plainHops == PlainHops::beast;
    core_->thread = std::thread([core = core_.get()] { core->io.run(); });
}

HttpClient::HttpClient(asio::io_context& io) : core_(std::make_shared<Core>(&io)) {}

HttpClient::~HttpClient() {
    if (!core_->own) {
        core_->abandon();
        return;
    }
    core_->stop();
    core_->thread.join();
}

asio::io_context* HttpClient::loop() const { return core_->own ? nullptr : &core_->io; }

// Holds the client of one io_context. Services are shut down in the reverse
// order of their making, so the socket and timer services the client uses
// are made first (while this one is made): at shutdown the client drops its
// transfers and closes its sockets while those services still work, and
// before the loop drops the handlers still queued.
class LoopClientService : public asio::io_context::service {
public:
    static inline asio::io_context::id id;

    explicit LoopClientService(asio::io_context& io) : asio::io_context::service(io) {
        asio::ip::tcp::socket makesTheSocketService(io);
        asio::steady_timer makesTheTimerService(io);
        client.reset(new HttpClient(io));
    }

    std::unique_ptr<HttpClient> client;

private:
    void shutdown() override { client.reset(); }
};

HttpClient& HttpClient::of(asio::io_context& io) { return *asio::use_service<LoopClientService>(io).client; }

std::shared_ptr<HttpClient::Transfer> HttpClient::start(HttpRequest request, Completion done) {
    auto t = std::make_shared<TransferState>(core_, std::move(request), std::move(done));
    t->firstMethod = t->req.method;
    t->firstURL = t->req.url;
    t->limit = t->req.timeout;
    t->started = Clock::now();
    t->deadline = t->started + t->req.timeout;
    if (!core_->beginOrPost([core = core_.get(), t] { core->begin(t); })) {
        // The client is being destroyed: the transfer never runs.
        t->finished = true;
        auto done = std::move(t->done);
        if (done) done(fail(t->failurePrefix() + "cancelled"));
    }
    return t;
}

HttpResult HttpClient::perform(HttpRequest request, StopToken stop) {
    auto promise = std::make_shared<std::promise<HttpResult>>();
    auto future = promise->get_future();
    auto transfer = start(std::move(request), [promise](HttpResult r) { promise->set_value(std::move(r)); });
    StopCallback onStop(stop, [transfer] { transfer->cancel(); });
    return future.get();
}

}  // namespace quillfen::daemon::net
