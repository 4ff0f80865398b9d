#pragma once
// HTTP client on one libcurl multi handle, driven either by a thread of its
// own or by the io_context of a run (`HttpClient::of`), whose thread then does
// all of a transfer's work: no hand-over to another thread on the way.
// A hop over plain HTTP without a proxy to an IP literal or "localhost" (the
// local servers deliveries go to) is done on the same loop with Beast
// instead, under the same rules below; HTTPS, proxies and host names go
// through libcurl, which is loaded for the first such hop
// (daemon/net/curl_library.hpp).
//
// A transfer is started with a completion callback (run once, on the client's
// loop), performed by a blocking caller (`perform`), or awaited from a
// coroutine (`send` in daemon/net/http_await.hpp). Every transfer can be
// cancelled. The client adds no headers of its own beyond libcurl's default
// "Accept: */*": no User-Agent (a caller's one goes out as given), no
// "Expect: 100-continue" (bodies go out at once), no default Content-Type for
// bodies. Host, Content-Length, Transfer-Encoding and Trailer follow from the
// URL and the body; such headers given by the caller are ignored.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed up to
// `maxRedirects` hops: 301/302/303 turn any method but GET and HEAD into a GET
// without body, 307/308 repeat method and body. Authorization and Cookie
// headers are dropped when a hop leaves the first request's host (and the
// names below it).
//
// Proxies come from `HttpRequest::proxy`, by default from the environment or
// the system (ProxySettings::fromSystem): read when the transfer starts on a
// client with its own thread, once per client on a run's io_context (at its
// first transfer without settings of its own).
//
// Connections are kept open for the next transfers to the same server. In a
// burst of more than 256 parallel transfers, the connections beyond those
// are closed after use, so a burst leaves no crowd of idle connections. A
// kept plain-HTTP connection the server closed meanwhile is replaced once
// by a new one for the request that finds it closed.
//
// Hold: a plain-HTTP request on the Beast hop (PlainHops::beast, the
// product's way; on a libcurl hop a refusal fails at once) with a `hold`
// whose server refuses the connection before any byte of the request went
// out (a development server restarting) waits and tries the connection again, with pauses growing
// from 50 ms to 1 s, until it connects or the hold (never past the request's
// own time-out) is over; then it fails with the refusal as usual. Requests
// to one server that wait together form a line: only its first one tries,
// and once it has connected and written its request the next one follows,
// so they reach the server in the order in which they began to wait. A
// request with a hold to a server that has such a line joins its end at
// once. A request is never sent again once any byte of it was written, nor
// after a time-out; a kept connection is checked for a close by the server
// before a request with a hold is written on it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/net/proxy.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/stop.hpp"

namespace boost::asio {
class io_context;
}

namespace quillfen::daemon::net {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;       // http:// or https://
    Headers headers;       // sent in this order, names exactly as given
    std::string body;      // sent whole; POST, PUT and PATCH always carry a Content-Length
    // The whole exchange: connecting, sending, every redirect hop and reading
    // the body.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // Body bytes kept; once more arrive the transfer stops reading, keeps the
    // first `maxBody` bytes and succeeds with `bodyTruncated` set.
    std::size_t maxBody = std::numeric_limits<std::size_t>::max();
    int maxRedirects = 10;
    std::optional<ProxySettings> proxy;  // none: the environment's
    std::string caFile;                  // extra trust for https; empty: the system's store
    // How long a refused connection is tried again (see the file comment);
    // zero: a refusal fails at once.
    std::chrono::milliseconds hold{0};
    // Called on the client's loop with true when the request begins to wait
    // in a hold and with false when it stops waiting (connected, failed,
    // cancelled). Must not block.
    std::function<void(bool waiting)> onHold;
};

struct HttpResponse {
    int status = 0;
    std::string reason;  // the status line's reason phrase (empty on HTTP/2)
    // Every header of the final response, in the order received, names as the
    // server wrote them.
    Headers headers;
    std::string body;
    bool bodyTruncated = false;
    // Time from the start of the transfer until the final response's headers
    // had arrived.
    std::chrono::milliseconds headersAfter{0};
    // Set when the body could not be read to its end (time-out, broken
    // connection) after the headers arrived; `body` holds what was read.
    std::optional<Error> bodyError;

    // The first value of header `name` (compared without regard to ASCII
    // case), or empty.
    std::string header(std::string_view name) const;
};

using HttpResult = Result<HttpResponse>;

// Checks that a request can be sent at all: the method is an HTTP token and
// the URL parses as an absolute http or https URL with a host. Texts:
// "invalid method \"GE T\"", "invalid URL \"...\": <why>".
Status checkRequest(const HttpRequest& request);

class HttpClient {
public:
    // Which way a hop over plain HTTP without a proxy to an IP literal or
    // "localhost" goes: on the Beast hop (the product's way) or through
    // libcurl like every other hop. The tests run their cases both ways.
    enum class PlainHops { beast, libcurl };

    // A client with a thread of its own.
    explicit HttpClient(PlainHops plainHops = PlainHops::beast);
    // Own thread: cancels every transfer still running (their completions
    // see "cancelled") and stops the thread.
    ~HttpClient();

    // The client that works on `io` itself: transfers make progress only while
    // `io` runs, on its thread, and completions run there. One per io_context,
    // made on first use. When `io` shuts down (destruction), the transfers
    // still in flight are dropped without running their completions and the
    // client's connections are closed. Between transfers it holds no work on
    // `io`. `perform` must not be called on it from `io`'s own thread.
    static HttpClient& of(boost::asio::io_context& io);

    // The io_context the client works on, or null when it has its own thread.
    boost::asio::io_context* loop() const;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A started transfer. Cancelling is safe from any thread, at any time,
    // also after the transfer ended or the client is gone; the completion then
    // sees "cancelled" unless it had already run.
    class Transfer {
    public:
        virtual ~Transfer() = default;
        virtual void cancel() = 0;
    };

    using Completion = std::function<void(HttpResult)>;

    // Starts a transfer. `done` runs exactly once, on the client's loop (unless
    // that loop shuts down first, see `of`); it must not block for long and
    // must not call `perform`. Called on the client's loop thread, the
    // transfer begins before `start` returns: a request on a kept connection
    // is written then, and a request refused at once (a bad URL, say) has
    // run `done` already.
    std::shared_ptr<Transfer> start(HttpRequest request, Completion done);

    // Sends `request` and waits for the outcome. A stop request on `stop`
    // cancels the transfer.
    HttpResult perform(HttpRequest request, StopToken stop = {});

    struct Core;

private:
    explicit HttpClient(boost::asio::io_context& io);
    friend class LoopClientService;
    std::shared_ptr<Core> core_;
};

}  // namespace quillfen::daemon::net
