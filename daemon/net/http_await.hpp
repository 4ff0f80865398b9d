#pragma once
// Awaiting an HttpClient transfer from a coroutine on an io_context.
#include <boost/asio/awaitable.hpp>

#include "daemon/net/http_client.hpp"

namespace quillfen::daemon::net {

// Sends `request` on `client` and resumes the calling coroutine with the
// outcome, on the coroutine's executor. The transfer follows the coroutine's
// cancellation slot (for example an `||` with a timer, or a co_spawn bound to
// a cancellation signal): a cancellation ends it with "<METHOD> <url>:
// cancelled". While the transfer runs, the io_context counts it as work.
//
// With the client of the coroutine's own io_context (`HttpClient::of`), the
// whole transfer runs on that context's thread; with any other client the
// outcome is handed over to it.
//
// No completion ever reaches a finished run: when the io_context is destroyed
// (or shut down) with transfers in flight, those transfers are cancelled and
// the coroutines awaiting them are destroyed without being resumed. A context
// that was only stopped keeps the completion queued until it runs again or is
// destroyed. `client` must outlive the transfers started through it.
boost::asio::awaitable<HttpResult> send(HttpClient& client, HttpRequest request);

}  // namespace quillfen::daemon::net
