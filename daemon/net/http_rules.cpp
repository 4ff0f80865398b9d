/*
 * Pure decisions about a hop of an HTTP exchange, made from the arguments alone, without I/O or
 * state kept between calls. They chain through their arguments: the verdict of sameSite is what
 * prepareRedirect takes as toSameSite before it edits the request in place. Header names compare
 * without regard to ASCII case, methods exactly.
 */
#include "daemon/net/http_rules.hpp"

#include <algorithm>

#include "daemon/util/ascii.hpp"
#include "daemon/util/headers.hpp"

namespace quillfen::daemon::net {

bool sendsBody(std::string_view method, std::string_view body) {
    if (method == "HEAD") return false;
    return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

bool isFramingHeader(std::string_view name) {
    return ascii::iequals(name, "Host") || ascii::iequals(name, "Content-Length") ||
           ascii::iequals(name, "Transfer-Encoding") || ascii::iequals(name, "Trailer");
}

bool isRedirect(int status, const Headers& headers) {
    return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
           headers::has(headers, "Location");
}

bool sameSite(std::string_view first, std::string_view to) {
    if (ascii::iequals(first, to)) return true;
    // The dot test keeps a mere suffix out: with first "example.com", "api.example.com" passes
    // while "badexample.com" has a 'd' there. The strict size test must come first, as equal sizes
    // would wrap the index.
    return to.size() > first.size() && ascii::iequals(to.substr(to.size() - first.size()), first) &&
           to[to.size() - first.size() - 1] == '.';
}

void prepareRedirect(HttpRequest& request, int status, bool toSameSite) {
    if (status == 301 || status == 302 || status == 303) {
        if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
        request.body.clear();
        std::erase_if(request.headers, [](const Header& h) {
            return ascii::iequals(h.first, "Content-Type") || ascii::iequals(h.first, "Content-Length");
        });
    }
    if (!toSameSite) {
        std::erase_if(request.headers, [](const Header& h) {
            return ascii::iequals(h.first, "Authorization") || ascii::iequals(h.first, "Www-Authenticate") ||
                   ascii::iequals(h.first, "Cookie") || ascii::iequals(h.first, "Cookie2");
        });
    }
}

HttpResult failedTransfer(HttpResponse response, bool headersDone, Error error) {
    // A 1xx answer is only interim, so it yields the error even with its headers complete.
    if (!headersDone || response.status < 200) return std::unexpected(std::move(error));
    response.bodyError = std::move(error);
    return response;
}

}  // namespace quillfen::daemon::net
