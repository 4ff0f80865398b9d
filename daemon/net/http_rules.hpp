#pragma once
// The HTTP client's rules that hold whichever way a hop goes (libcurl or the
// plain-HTTP hop on Beast), and that the delivery and the "copy as curl"
// command follow too: which requests carry a body, which headers frame the
// message, which answers redirect and what a redirect keeps, and what a
// transfer whose answer broke off returns.
#include <string>
#include <string_view>

#include "daemon/net/http_client.hpp"
#include "daemon/util/error.hpp"

namespace quillfen::daemon::net {

// Whether a request carries a body: never for HEAD; always for POST, PUT and
// PATCH (an empty one as "Content-Length: 0"); for other methods when there
// are bytes to send.
bool sendsBody(std::string_view method, std::string_view body);

// Host, Content-Length, Transfer-Encoding and Trailer (in any case): they
// follow from the URL and the body, so a caller's are never sent.
bool isFramingHeader(std::string_view name);

// Whether an answer is a redirect to follow: 301, 302, 303, 307 or 308 with a
// Location header.
bool isRedirect(int status, const Headers& headers);

// Whether a redirect to `to` stays with the first request's host `first` or a
// name below it ("api.example.com" below "example.com"), so that credentials
// may follow.
bool sameSite(std::string_view first, std::string_view to);

// The request of the next hop after a redirect answered with `status`, sent
// to a host that is `sameSite` as the first or not: 301, 302 and 303 turn any
// method but GET and HEAD into a GET and drop the body with its
// Content-Type and Content-Length; 307 and 308 repeat method and body.
// Authorization, WWW-Authenticate, Cookie and Cookie2 go only to the same
// site. The URL is left to the caller.
void prepareRedirect(HttpRequest& request, int status, bool toSameSite);

// The outcome of a transfer that failed with `error`: when the final answer's
// headers had arrived (`headersDone`, a status of 200 or more), the answer
// came and only its body broke off, so the answer is the result, with what
// was read of its body and `bodyError` set; otherwise the failure.
HttpResult failedTransfer(HttpResponse response, bool headersDone, Error error);

}  // namespace quillfen::daemon::net
