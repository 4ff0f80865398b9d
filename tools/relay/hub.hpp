#pragma once
// What the relay's HTTP side and its tunnels share (internal to relay_core).
// Everything here lives on the relay's one thread and takes no lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/util/json.hpp"
#include "tools/relay/directory.hpp"
#include "tools/relay/options.hpp"
#include "tools/relay/relay.hpp"
#include "tools/relay/tokens.hpp"

namespace quillfen::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
using HttpRequest = beast::http::request<beast::http::string_body>;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using HttpResponse = beast::http::response<beast::http::string_body>;

// The time limits of the relay's connections and waiting deliveries (idle
// keep-alive connections, answers being written, TLS handshakes, deliveries
// waiting for their client), checked once a second by one timer per relay
// instead of a timer armed and cancelled for every read, write and wait.
// A limit passes up to a second late.
class Sweep {
public:
    static constexpr auto kPeriod = std::chrono::seconds(1);

    // Something with a time limit. It leaves the sweep when it is destroyed.
    class Entry {
    public:
        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        virtual ~Entry();

    private:
        friend class Sweep;
        // Called once on the relay's thread when the limit has passed; the
        // entry has left the sweep by then. Must not destroy any entry.
        virtual void expire() = 0;
        Sweep* sweep_ = nullptr;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
        std::chrono::steady_clock::time_point deadline_;
    };

    Sweep() = default;
    Sweep(const Sweep&) = delete;
    Sweep& operator=(const Sweep&) = delete;
    ~Sweep();

    // The timer runs on `ex` from now on, while anything is watched.
    void start(const net::any_io_executor& ex);
    // Drops the timer (before its loop goes); entries stay linked but expire no more.
    void stop();
    // Sets (or moves) the entry's limit to `after` from now.
    void watch(Entry& e, std::chrono::steady_clock::duration after);
    // Takes the entry's limit away.
    void unwatch(Entry& e);
    size_t watched() const { return count_; }

private:
    void arm();
    void tick();

    Entry* head_ = nullptr;
    size_t count_ = 0;
    std::optional<net::steady_timer> timer_;
    bool armed_ = false;
};

// One webhook to hand to a client.
struct DeliveryRequest {
    const Endpoint* Target = nullptr;
    std::string DeliveryID;
    std::string EventID;
    std::string Method;
    std::string URL;
    std::string Path;
    std::vector<std::pair<std::string, std::string>> Headers;  // first value of each name, in arrival order
    std::string Body;                                          // raw bytes
};

struct DeliveryOutcome {
    enum class Kind { Answered, TimedOut, Closed };
    Kind What = Kind::Closed;
    int64_t StatusCode = 0;
    std::map<std::string, std::string> Headers;
    std::string Body;
    std::string Error;  // the client's "error", empty when none
    int64_t DurationMs = 0;  // as the client reported it
};

// A connected, authenticated tunnel as the ingress sees it.
class TunnelHandle {
public:
    virtual ~TunnelHandle() = default;
    const std::string& daemonId() const { return daemonId_; }
    const std::string& email() const { return email_; }
    bool accepts(const Endpoint& e) const;
    // Sends the delivery and waits for its response, at most `limit`.
    virtual net::awaitable<DeliveryOutcome> deliver(DeliveryRequest req, std::chrono::seconds limit) = 0;

protected:
    std::string daemonId_;
    std::string email_;
    std::vector<std::string> filter_;  // slugs; empty accepts every endpoint of the account
};

struct Hub {
    Hub(Options o, LineSink s);

    Options opts;
    Directory directory;
    TokenIssuer tokens;
    LineSink sink;
    Sweep sweep;
    std::string baseURL;  // set once the listener is bound
    // daemon id -> the e-mail of the account it was issued to
    std::map<std::string, std::string> issuedDaemonIds;
    // Authenticated tunnels, oldest first.
    std::vector<std::shared_ptr<TunnelHandle>> tunnels;

    std::chrono::system_clock::time_point now() const;
    // The newest tunnel of the endpoint's account that accepts the endpoint.
    std::shared_ptr<TunnelHandle> pick(const Endpoint& e) const;
    void remove(const TunnelHandle* t);
    void log(const json::object& line) const;
    void log(std::string_view line) const;  // a line already written
    // Loads the state file, if one is set: a missing file is created with
    // the fresh state; one that does not load is an error.
    Status loadState();
    // Writes the state file after a change, if one is set; a failure is
    // logged as "state_error" and the relay goes on.
    void saveState();
};

// The answer to one HTTP request other than a tunnel upgrade: the service
// API, the ingress (which may wait for a tunnel's answer) and 404s.
net::awaitable<HttpResponse> route(Hub& hub, const HttpRequest& req);

// Appends the answer as it goes on the wire (status line, its fields in
// order, the blank line, the body), the bytes Beast's serializer writes for
// it; the fields are taken as they are (`prepare_payload` already done).
void appendAnswer(std::string& out, const HttpResponse& res);

// Runs a tunnel on a connection whose request asked for a WebSocket upgrade
// on the tunnel's path; returns when the tunnel has ended.
template <class Stream>
net::awaitable<void> serveTunnel(Hub& hub, Stream stream, HttpRequest req);

extern template net::awaitable<void> serveTunnel<PlainStream>(Hub&, PlainStream, HttpRequest);
extern template net::awaitable<void> serveTunnel<TlsStream>(Hub&, TlsStream, HttpRequest);

}  // namespace quillfen::relay
